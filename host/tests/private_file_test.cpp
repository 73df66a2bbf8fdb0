// The address file holds the run's token: only the user may read it, it is never written
// through a link someone left at its name, and it goes with the run.
#include "platform/private_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "testing/test_support.h"
#include "support/hostile_peers.h"

namespace fs = std::filesystem;

namespace qorva {
namespace {

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(private_dir);
    fs::permissions(private_dir, fs::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", private_dir.string());
    env.set("LOCALAPPDATA", private_dir.string());
  }

  testing::TempFolder tmp{"qorva-private-file"};
  fs::path private_dir = tmp.path() / "private";
  testing::ScopedEnv env;
};

TEST_F(PrivateFileTest, ALinkOrAStaleFileAtTheNameIsReplacedNeverWrittenThrough) {
  const std::string victim = testing::write_file(tmp.path() / "victim.txt", "untouched");
  const std::string stale = testing::write_file(private_dir / "stale.url", "old token");
  const fs::path link = private_dir / "link.url";
  std::vector<std::string> paths = {stale, (private_dir / "new.url").string()};
  // MinGW's library makes no symbolic links, nor does Wine's CreateSymbolicLinkW (it says it
  // did and makes nothing): there the case of a link is left out.
  std::error_code ec;
  fs::create_symlink(victim, link, ec);
  if (!ec && fs::is_symlink(link)) paths.push_back(link.string());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    write_private_file(path, "http://127.0.0.1:1/index.html#token=t\n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(testing::read_file(path), "http://127.0.0.1:1/index.html#token=t\n");
    EXPECT_EQ(testing::why_not_owner_only(path), "");
  }
  EXPECT_EQ(testing::read_file(victim), "untouched");
  EXPECT_THROW(write_private_file((tmp.path() / "missing" / "a.url").string(), "x"),
               std::system_error);
}

TEST_F(PrivateFileTest, ARunFileLivesInTheUsersPrivateFolderUntilItGoes) {
  std::string path;
  {
    PrivateRunFile file("qorva-page", ".url", "address\n");
    path = file.path();
    EXPECT_TRUE(fs::equivalent(fs::path(path).parent_path(), private_dir)) << path;
    const std::string name = fs::path(path).filename().string();
    EXPECT_EQ(name.rfind("qorva-page-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".url");
    EXPECT_EQ(testing::read_file(path), "address\n");
    EXPECT_EQ(testing::why_not_owner_only(path), "");
  }
  EXPECT_FALSE(testing::exists(path));
}

#ifndef _WIN32
TEST_F(PrivateFileTest, ARuntimeFolderOthersMayEnterIsPassedOverForAFolderOfItsOwn) {
  fs::permissions(private_dir, fs::perms::all);
  env.set("TMPDIR", tmp.path().string());
  std::string folder;
  {
    PrivateRunFile file("qorva-page", ".url", "address\n");
    folder = fs::path(file.path()).parent_path().string();
    EXPECT_NE(folder, private_dir.string());
    EXPECT_EQ(fs::path(folder).parent_path(), tmp.path());
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(testing::exists(folder));
}
#endif

}  // namespace
}  // namespace qorva
