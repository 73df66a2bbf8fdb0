// The quarantine takes the file the check read, or nothing: another file, other content, a link
// or a copy whose bytes are not the ones checked at the checked name is refused, with nothing
// changed; the checked file itself moves by its handle and keeps being that file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/file_chunks.h"
#include "platform/file_ops.h"
#include "quarantine/quarantine_manager.h"
#include "support/fixtures.h"

namespace qorva {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::write_file;

const std::string CONTENT = "MZ checked content";

CheckedFile checked_now(const std::string& path) {
  // Read before it is held: on Windows a handle that may delete the file shares it only with
  // openers that allow that.
  const Sha256Digest digest = sha256(read_file(path));
  return {testing::must(HeldFile::open(path)).identity(), digest};
}

// Another volume: /dev/shm where it is a tmpfs of its own (under Wine "Z:/dev/shm").
std::unique_ptr<testing::TempFolder> other_volume() {
  try {
#ifdef _WIN32
    return std::make_unique<testing::TempFolder>("qorva-identity", "Z:/dev/shm");
#else
    return std::make_unique<testing::TempFolder>("qorva-identity", "/dev/shm");
#endif
  } catch (const std::exception&) {
    return nullptr;
  }
}

TEST(QuarantineIdentity, OnlyTheCheckedFileIsTaken) {
  struct Case {
    const char* what;
    // Changes what stands at the path after the check; false when it cannot be done here.
    std::function<bool(const std::string& path, CheckedFile& checked)> change;
    const char* line;   // the store's line, from its start
    bool link = false;  // a link stands at the name after the change
  };
  const std::vector<Case> cases = {
      {"another file put at the name",
       [](const std::string& path, CheckedFile&) {
         std::filesystem::remove(path);
         write_file(path, CONTENT);  // the same bytes: the file, not its content, differs
         return true;
       },
       "[隔离区] 隔离失败: "},
      {"the file with other content",
       [](const std::string& path, CheckedFile&) {
         write_file(path, CONTENT + " and more");
         return true;
       },
       "[隔离区] 隔离失败: "},
      {"a link to another file put at the name",
       [](const std::string& path, CheckedFile&) {
         const std::string elsewhere = write_file(path + ".elsewhere", CONTENT);
         std::filesystem::remove(path);
         return testing::make_link(elsewhere, path, false, false);
       },
       "[隔离区] 隔离失败: ", true},
      {"nothing at the name",
       [](const std::string& path, CheckedFile&) {
         std::filesystem::remove(path);
         return true;
       },
       "[隔离区] 文件不存在: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder tmp;
    const std::string path = write_file(tmp / "src/a.exe", CONTENT);
    CheckedFile checked = checked_now(path);
    if (!c.change(path, checked)) {
      std::printf("skipped (no link can be made here): %s\n", c.what);
      continue;
    }
    const bool there = testing::exists(path);
    const std::string before = there ? read_file(path) : "";
    LogCapture log;
    QuarantineManager store(tmp / "q");
    EXPECT_FALSE(store.add_file_copy(path, "t", checked));
    const auto lines = log.starting_with(c.line);
    ASSERT_EQ(lines.size(), 1u) << (log.lines().empty() ? "" : log.lines().back());
    if (std::string(c.line) == "[隔离区] 隔离失败: ") {
      EXPECT_NE(lines[0].find("changed since it was checked"), std::string::npos) << lines[0];
    }
    EXPECT_TRUE(store.get_items().empty());
    EXPECT_TRUE(testing::quarantine_names(tmp / "q").empty());
    EXPECT_EQ(testing::exists(path), there);
    if (there) {
      EXPECT_EQ(read_file(path), before);
    }
    if (c.link) testing::remove_link(path);
  }
}

// On one volume the file itself moves (a rename by its handle): the copy is the very file that
// was checked. A file with another name of its own (a hard link) is copied instead, so that
// sealing the copy cannot change what that other name shows.
TEST(QuarantineIdentity, TheCheckedFileMovesItselfUnlessItHasAnotherName) {
  testing::TempFolder tmp;
  LogCapture quiet;
  QuarantineManager store(tmp / "q");
  const std::string lone = write_file(tmp / "src/lone.exe", CONTENT);
  const CheckedFile checked = checked_now(lone);
  ASSERT_TRUE(store.add_file_copy(lone, "t", checked));
  const std::string copy = store.get_items().at(0)["quarantined_path"];
  EXPECT_EQ(testing::must(HeldFile::open(copy)).identity().file, checked.identity.file);
  EXPECT_FALSE(testing::exists(lone));

  const std::string linked = write_file(tmp / "src/linked.exe", CONTENT);
  std::error_code ec;
  std::filesystem::create_hard_link(linked, tmp / "src/other-name.exe", ec);
  if (ec) {
    std::printf("no hard links here: %s\n", ec.message().c_str());
    return;
  }
  const CheckedFile second = checked_now(linked);
  ASSERT_TRUE(store.add_file_copy(linked, "t", second));
  const std::string second_copy = store.get_items().at(1)["quarantined_path"];
  EXPECT_NE(testing::must(HeldFile::open(second_copy)).identity().file, second.identity.file);
  EXPECT_EQ(read_file(second_copy), CONTENT);
  EXPECT_FALSE(testing::exists(linked));
  EXPECT_EQ(read_file(tmp / "src/other-name.exe"), CONTENT);
}

// Copied from another volume, the bytes are compared with the digest the check computed: a
// file whose facts still agree but whose bytes do not is refused, and its copy goes again.
TEST(QuarantineIdentity, ACopyWhoseBytesAreNotTheCheckedOnesIsRefused) {
  const auto volume = other_volume();
  if (!volume) GTEST_SKIP() << "no second volume here";
  testing::TempFolder tmp;
  const std::string path = write_file(*volume / "a.exe", CONTENT);
  CheckedFile checked = checked_now(path);
  checked.sha256 = sha256("MZ other content");
  LogCapture log;
  QuarantineManager store(tmp / "q");
  EXPECT_FALSE(store.add_file_copy(path, "t", checked));
  const auto failed = log.starting_with("[隔离区] 隔离失败: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("changed since it was checked"), std::string::npos) << failed[0];
  EXPECT_EQ(read_file(path), CONTENT);
  EXPECT_EQ(testing::quarantine_names(tmp / "q"), std::vector<std::string>{QUARANTINE_INFO_NAME});
  EXPECT_TRUE(store.get_items().empty());

  // With the right digest it goes in, whole.
  checked.sha256 = sha256(CONTENT);
  ASSERT_TRUE(store.add_file_copy(path, "t", checked));
  EXPECT_FALSE(testing::exists(path));
  EXPECT_EQ(read_file(store.get_items().at(0)["quarantined_path"].get<std::string>()), CONTENT);
}

// A file far below any path limit (its path past 4,096 bytes; under Wine past MAX_PATH), found
// by a check there, is quarantined by that path and restored to it whole.
TEST(QuarantineIdentity, AFileInADeepTreeIsQuarantinedAndRestoredByItsPath) {
  testing::TempFolder tmp;
  const size_t depth = testing::deep_tree_depth();
  testing::DeepTree deep(tmp.path().string(), depth);
  ASSERT_TRUE(deep.made());
  const std::string path = deep.write(depth, "deep.exe", CONTENT);
  ASSERT_FALSE(path.empty());
  const CheckedFile checked{testing::must(RegularFile::open(path)).identity(),
                            sha256_file(path).value()};
  ASSERT_TRUE(path_exists(path));
  LogCapture log;
  QuarantineManager store(tmp / "q");
  ASSERT_TRUE(store.add_file_copy(path, "t", checked))
      << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_FALSE(name_taken(path));
  const auto items = store.get_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["path"], path);
  ASSERT_TRUE(store.restore_file(items[0]["id"]));
  EXPECT_EQ(sha256_file(path), checked.sha256);
  EXPECT_TRUE(store.get_items().empty());
}

}  // namespace
}  // namespace qorva
