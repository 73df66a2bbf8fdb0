// The user's own places (Linux): the thumbnail cache, the trashes and the old temporary files,
// over a tree of the test's named through the variables the cleaner reads; and the preview,
// which lists exactly what the clean then removes.
#include <gtest/gtest.h>

#include <set>

#include "tools/junk_cleaner/preview.h"
#include "tools/junk_cleaner/system_cleaner.h"
#include "tools/junk_cleaner/tests/support/junk_tree.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace qorva::tools {
namespace {

using testing::JunkTree;
using testing::ScopedEnv;
namespace fs = std::filesystem;

#ifdef _WIN32

TEST(UserPlacesTest, WindowsHasNoneOfThem) {
  JunkTree t;
  ScopedEnv env;
  t.point_environment(env);
  t.file("cache/thumbnails/normal/a.png", 10);
  t.file("data/Trash/files/a", 10);
  SystemCleaner c;
  EXPECT_EQ(c.clean_thumbnail_cache(), 0u);
  EXPECT_EQ(c.clean_trash(), 0u);
  EXPECT_EQ(c.clean_old_temp_files(), 0u);
  EXPECT_TRUE(t.has("cache/thumbnails/normal/a.png"));
  EXPECT_TRUE(t.has("data/Trash/files/a"));
}

#else

constexpr int64_t DAY = 24 * 3600;

// Both times of an entry (a link's own), `days` ago.
void age(const fs::path& p, int days) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - days * DAY;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void give_away(const fs::path& p) {
  ASSERT_EQ(::lchown(p.c_str(), qorva::testing::NOBODY, qorva::testing::NOBODY), 0) << p;
}

class UserPlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "gives files to another user (needs root)";
    tree_.point_environment(env_);
    tree_.folder("shared-temp");
    tree_.folder("tmpdir");
    cleaner_.list_partitions = [this] { return partitions_; };
  }

  // The volumes the mount table names, inside the tree.
  void mount(const std::string& rel) {
    partitions_.push_back({"/dev/x", tree_.text(rel), "ext4", "rw"});
  }

  JunkTree tree_;
  ScopedEnv env_;
  std::vector<Partition> partitions_;
  SystemCleaner cleaner_;
};

TEST_F(UserPlacesTest, TheThumbnailCacheLosesTheUsersEntriesAndKeepsItselfAndOthers) {
  tree_.file("cache/thumbnails/normal/a.png", 100);
  tree_.file("cache/thumbnails/fail/b.png", 20);
  give_away(tree_.file("cache/thumbnails/theirs.png", 7));
  tree_.file("outside/keep", 9);
  tree_.link("cache/thumbnails/elsewhere", tree_.at("outside"));
  EXPECT_EQ(cleaner_.clean_thumbnail_cache(), 120u);  // the link weighs nothing
  for (const char* gone :
       {"cache/thumbnails/normal", "cache/thumbnails/fail", "cache/thumbnails/elsewhere"}) {
    EXPECT_FALSE(tree_.has(gone)) << gone;
  }
  for (const char* kept : {"cache/thumbnails", "outside/keep", "cache/thumbnails/theirs.png"}) {
    EXPECT_TRUE(tree_.has(kept)) << kept;
  }
}

TEST_F(UserPlacesTest, TheHomesTrashAndEachVolumesOwnTrashOnce) {
  tree_.file("data/Trash/files/report.odt", 300);
  tree_.file("data/Trash/files/album/p.jpg", 40);
  tree_.file("data/Trash/info/report.odt.trashinfo", 5);
  tree_.file("data/Trash/expunged/left", 1);  // no part of what the trash holds
  tree_.file("vol/.Trash-0/files/x", 11);
  tree_.file("vol/.Trash-0/info/x.trashinfo", 2);
  tree_.file("vol/.Trash/0/files/y", 13);
  tree_.file("vol/.Trash/65534/files/z", 17);  // another user's, under the shared trash
  // Anyone may name a folder so where anyone may write: a trash the user does not own stays.
  tree_.file("open/.Trash-0/files/planted", 19);
  give_away(tree_.at("open/.Trash-0"));
  // A trash name that is a link leads nowhere.
  tree_.file("target/files/kept", 23);
  tree_.link("linked/.Trash-0", tree_.at("target"));
  mount("vol");
  mount("vol");  // mounted twice
  mount("open");
  mount("linked");
  EXPECT_EQ(cleaner_.clean_trash(), 300u + 40 + 5 + 11 + 2 + 13);
  for (const char* gone : {"data/Trash/files/report.odt", "data/Trash/files/album",
                           "data/Trash/info/report.odt.trashinfo", "vol/.Trash-0/files/x",
                           "vol/.Trash-0/info/x.trashinfo", "vol/.Trash/0/files/y"}) {
    EXPECT_FALSE(tree_.has(gone)) << gone;
  }
  for (const char* kept :
       {"data/Trash/files", "data/Trash/info", "data/Trash/expunged/left", "vol/.Trash-0/files",
        "vol/.Trash/65534/files/z", "open/.Trash-0/files/planted", "target/files/kept"}) {
    EXPECT_TRUE(tree_.has(kept)) << kept;
  }
}

// Only the user's plain files a week old go, in TMPDIR and the shared folders alike; a link, a
// socket, a file held open, another user's and one inside another user's folder stay.
TEST_F(UserPlacesTest, OldTemporaryFilesAreTheUsersPlainUnheldWeekOldOnes) {
  struct Case {
    const char* rel;
    int days;
    bool gone;
  };
  const Case cases[] = {
      {"shared-temp/old.bin", 8, true},      {"shared-temp/deep/er/old.bin", 30, true},
      {"tmpdir/old.txt", 8, true},           {"shared-temp/recent.bin", 6, false},
      {"shared-temp/theirs.bin", 30, false}, {"shared-temp/their-folder/mine", 30, false},
      {"shared-temp/held.bin", 30, false},   {"shared-temp/link", 30, false},
      {"outside-target", 30, false},
  };
  for (const Case& c : cases) {
    if (std::string(c.rel) != "shared-temp/link") tree_.file(c.rel, 10);
  }
  give_away(tree_.at("shared-temp/theirs.bin"));
  give_away(tree_.at("shared-temp/their-folder"));
  ASSERT_EQ(::symlink(tree_.at("outside-target").c_str(), tree_.at("shared-temp/link").c_str()), 0);
  for (const Case& c : cases) age(tree_.at(c.rel), c.days);
  // A socket of the user's, a week old.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = tree_.text("shared-temp/sock");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  age(socket_path, 30);
  {
    std::ifstream held(tree_.at("shared-temp/held.bin"));
    ASSERT_TRUE(held.is_open());
    EXPECT_EQ(cleaner_.clean_old_temp_files(), 30u);
  }
  ::close(s);
  for (const Case& c : cases) EXPECT_EQ(tree_.has(c.rel), !c.gone) << c.rel;
  EXPECT_TRUE(tree_.has("shared-temp/sock"));
  EXPECT_TRUE(tree_.has("shared-temp/deep/er"));  // folders stay
}

// What the preview lists is what the clean removes: every listed entry gone afterwards, every
// other entry still there, and nothing gone before.
TEST_F(UserPlacesTest, ThePreviewListsExactlyWhatTheCleanRemoves) {
  tree_.file("temp/a.tmp", 100);
  tree_.file("temp/both.~1.tmp", 10);  // two patterns pick it: listed once
  tree_.file("temp/bad\xff.log", 3);   // no UTF-8 name
  tree_.file("temp/keep.txt", 4);
  tree_.file("cache/thumbnails/normal/t.png", 50);
  tree_.file("data/Trash/files/f/g", 60);
  tree_.file("data/Trash/info/f.trashinfo", 6);
  tree_.file("shared-temp/old", 70);
  age(tree_.at("shared-temp/old"), 9);
  tree_.file("shared-temp/new", 80);
  tree_.file("vol/.Trash-0/files/v", 90);
  mount("vol");

  auto every_path = [this] {
    std::set<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(tree_.root())) {
      all.insert(JunkTree::utf8(e.path()));
    }
    return all;
  };
  const std::set<std::string> before = every_path();
  cleaner_.preview = true;
  cleaner_.run_tasks();
  const std::vector<JunkEntry> listed = cleaner_.preview_entries();
  EXPECT_EQ(every_path(), before);

  SystemCleaner clean;
  clean.list_partitions = [this] { return partitions_; };
  clean.run_tasks();
  const std::set<std::string> after = every_path();
  std::set<std::string> expected_gone, listed_paths;
  uint64_t bytes = 0;
  for (const JunkEntry& e : listed) {
    EXPECT_TRUE(listed_paths.insert(e.path).second) << "listed twice: " << e.path;
    bytes += e.size;
    for (const std::string& p : before) {
      if (p == e.path || p.rfind(e.path + "/", 0) == 0) expected_gone.insert(p);
    }
  }
  std::set<std::string> gone;
  for (const std::string& p : before) {
    if (!after.count(p)) gone.insert(p);
  }
  EXPECT_EQ(gone, expected_gone);
  EXPECT_EQ(bytes, 100u + 10 + 3 + 50 + 60 + 6 + 70 + 90);
  EXPECT_TRUE(tree_.has("temp/keep.txt"));
  EXPECT_TRUE(tree_.has("shared-temp/new"));

  // The lines: one object an entry, tasks by name, the name that is no UTF-8 as the log shows it.
  const auto lines = preview_lines(listed);
  ASSERT_EQ(lines.size(), listed.size() + 1);
  EXPECT_EQ(lines.back(),
            R"({"total":{"bytes":389,"entries":)" + std::to_string(listed.size()) + "}}");
  bool escaped = false;
  for (const std::string& line : lines) {
    if (line.find("bad\\\\xff.log") != std::string::npos) escaped = true;
  }
  EXPECT_TRUE(escaped);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find(R"("task":"trash")") != std::string::npos;
                         }),
            lines.end());
}

#endif

}  // namespace
}  // namespace qorva::tools
