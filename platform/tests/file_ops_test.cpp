#include "platform/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/testing/test_support.h"

namespace qorva {
namespace {

using testing::NOBODY;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// A folder of the test's own under base, when one can be made there.
std::unique_ptr<TempFolder> folder_on(const std::string& base) {
  try {
    return std::make_unique<TempFolder>("qorva_file_ops", base);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::errc error_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const std::system_error& e) {
    return static_cast<std::errc>(e.code().value());
  }
  return std::errc{};
}

std::string random_bytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(FileOps, CopyKeepsContentTimesAndWriteBits) {
  TempFolder tmp;
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  const Case cases[] = {
      {"empty", "", 0644},
      {"read-only", "read only", 0444},
      {"large, odd size", random_bytes((3 << 20) + 7), 0640},
      {"executable", "#!/bin/sh\n", 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = tmp / (std::string(c.name) + ".src");
    const std::string to = tmp / (std::string(c.name) + ".dst");
    write_file(from, c.content);
    ASSERT_EQ(::chmod(from.c_str(), c.mode), 0);
    const struct timespec times[2] = {{1500000000, 111}, {1600000000, 222333444}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

    copy_file_keeping(from, to);
    const struct stat st = stat_of(to);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 111);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222333444);
    EXPECT_EQ(read_file(to), c.content);
    EXPECT_EQ(read_file(from), c.content);
  }
}

TEST(FileOps, CopyRefusesWhatItMustNotTouch) {
  TempFolder tmp;
  write_file(tmp / "src", "new");
  write_file(tmp / "taken", "old");
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  const struct {
    const char* what;
    std::string from, to;
    std::errc error;
  } cases[] = {
      {"existing target", tmp / "src", tmp / "taken", std::errc::file_exists},
      {"missing source", tmp / "none", tmp / "out1", std::errc::no_such_file_or_directory},
      {"folder source", tmp / "dir", tmp / "out2", std::errc::is_a_directory},
      {"FIFO source (must not hang)", tmp / "fifo", tmp / "out3", std::errc::invalid_argument},
      {"target folder missing", tmp / "src", tmp / "no/out4", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { copy_file_keeping(c.from, c.to); }), c.error);
  }
  EXPECT_EQ(read_file(tmp / "taken"), "old");
  for (const char* left : {"out1", "out2", "out3"}) EXPECT_FALSE(name_taken(tmp / left)) << left;
}

TEST(FileOps, MoveNeverReplaces) {
  TempFolder tmp;
  write_file(tmp / "a", "a");
  write_file(tmp / "b", "b");
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0755), 0);
  EXPECT_EQ(error_of([&] { move_no_replace(tmp / "a", tmp / "b"); }), std::errc::file_exists);
  EXPECT_EQ(error_of([&] { move_no_replace(tmp / "a", tmp / "dir"); }), std::errc::file_exists);
  EXPECT_EQ(read_file(tmp / "a"), "a");
  EXPECT_EQ(read_file(tmp / "b"), "b");
  const ino_t inode = stat_of(tmp / "a").st_ino;
  move_no_replace(tmp / "a", tmp / "c");
  EXPECT_FALSE(name_taken(tmp / "a"));
  EXPECT_EQ(stat_of(tmp / "c").st_ino, inode);  // a rename, not a copy
}

// A second file system for moves across devices: /dev/shm is tmpfs where it exists.
TEST(FileOps, MoveAcrossFileSystemsCopiesThenDeletes) {
  TempFolder disk;
  const auto shm_made = folder_on("/dev/shm");
  if (!shm_made || stat_of(disk / ".").st_dev == stat_of(*shm_made / ".").st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  const TempFolder& shm = *shm_made;
  write_file(disk / "a", random_bytes(100000));
  ASSERT_EQ(::chmod((disk / "a").c_str(), 0444), 0);
  const struct timespec times[2] = {{1500000000, 0}, {1600000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (disk / "a").c_str(), times, 0), 0);
  write_file(shm / "taken", "keep");

  EXPECT_EQ(error_of([&] { move_no_replace(disk / "a", shm / "taken"); }), std::errc::file_exists);
  EXPECT_EQ(read_file(shm / "taken"), "keep");
  move_no_replace(disk / "a", shm / "a");
  EXPECT_FALSE(name_taken(disk / "a"));
  EXPECT_EQ(read_file(shm / "a"), random_bytes(100000));
  EXPECT_EQ(stat_of(shm / "a").st_mode & 0777, 0444u);
  EXPECT_EQ(stat_of(shm / "a").st_mtim.tv_nsec, 5);
}

TEST(FileOps, MoveAcrossFileSystemsThatCannotDeleteKeepsBoth) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  TempFolder disk;
  const auto shm_made = folder_on("/dev/shm");
  if (!shm_made || stat_of(disk / ".").st_dev == stat_of(*shm_made / ".").st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  const TempFolder& shm = *shm_made;
  write_file(disk / "a", "content");  // root's folder: readable, not changeable for nobody
  ASSERT_EQ(::chown((shm / ".").c_str(), NOBODY, NOBODY), 0);
  testing::run_unprivileged([&] {
    std::errc error = error_of([&] { move_no_replace(disk / "a", shm / "a"); });
    EXPECT_EQ(error, std::errc::permission_denied);
    EXPECT_EQ(read_file(shm / "a"), "content");
    EXPECT_EQ(read_file(disk / "a"), "content");
  });
}

// A folder that may be changed but not read (write and search bits only) cannot be opened to
// flush it; a move into or out of one still succeeds, reports itself, and is a rename.
TEST(FileOps, MovesThroughAFolderThatCannotBeRead) {
  if (!testing::can_drop_privileges()) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  TempFolder tmp;
  for (const char* folder : {"open", "wx"}) {
    ASSERT_EQ(::mkdir((tmp / folder).c_str(), 0755), 0);
    testing::give_to_nobody(tmp / folder);
  }
  write_file(tmp / "wx/a", "a");
  write_file(tmp / "wx/b", "b");
  testing::give_to_nobody(tmp / "wx/b");
  ASSERT_EQ(::chmod((tmp / "wx").c_str(), 0300), 0);
  testing::run_unprivileged([&] {
    ASSERT_TRUE(testing::list_folder(tmp / "wx").empty());
    const ino_t a = stat_of(tmp / "wx/a").st_ino;
    EXPECT_TRUE(move_file_if_same_volume(tmp / "wx/a", tmp / "open/a"));
    EXPECT_FALSE(name_taken(tmp / "wx/a"));
    EXPECT_EQ(stat_of(tmp / "open/a").st_ino, a);
    move_no_replace(tmp / "open/a", tmp / "wx/a2");
    EXPECT_EQ(read_file(tmp / "wx/a2"), "a");
    EXPECT_FALSE(name_taken(tmp / "open/a"));
    // A copy into such a folder is flushed too.
    copy_file_keeping(tmp / "wx/b", tmp / "wx/b2");
    EXPECT_EQ(read_file(tmp / "wx/b2"), "b");
  });
}

TEST(FileOps, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  TempFolder tmp;
  ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0755), 0);
  write_file_atomic(tmp / "d/list", "first");
  EXPECT_EQ(read_file(tmp / "d/list"), "first");
  const ino_t first = stat_of(tmp / "d/list").st_ino;
  write_file_atomic(tmp / "d/list", std::string(100000, 'x'));
  EXPECT_NE(stat_of(tmp / "d/list").st_ino, first);  // a new file renamed in, not rewritten
  write_file_atomic(tmp / "d/list", "");
  EXPECT_EQ(read_file(tmp / "d/list"), "");
  EXPECT_EQ(stat_of(tmp / "d/list").st_mode & 0777, 0644u);

  // A failed replace (a folder in the way) leaves what was there and no temporary file.
  ASSERT_EQ(::mkdir((tmp / "d/folder").c_str(), 0755), 0);
  EXPECT_NE(error_of([&] { write_file_atomic(tmp / "d/folder", "x"); }), std::errc{});
  EXPECT_TRUE(is_folder(tmp / "d/folder"));
  EXPECT_EQ(testing::list_folder(tmp / "d"), (std::vector<std::string>{"folder", "list"}));
  // A save never creates its folder.
  EXPECT_EQ(error_of([&] { write_file_atomic(tmp / "missing/list", "x"); }),
            std::errc::no_such_file_or_directory);
  EXPECT_FALSE(name_taken(tmp / "missing"));
}

TEST(FileOps, CreateFoldersMakesParentsAndRefusesFiles) {
  TempFolder tmp;
  create_folders(tmp / "a/b/c/");
  EXPECT_TRUE(is_folder(tmp / "a/b/c"));
  create_folders(tmp / "a/b/c");  // already there
  write_file(tmp / "file", "");
  EXPECT_EQ(error_of([&] { create_folders(tmp / "file/sub"); }), std::errc::not_a_directory);
  EXPECT_EQ(error_of([&] { create_folders(tmp / "file"); }), std::errc::file_exists);
}

TEST(FileOps, ParentFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"a/b", "a"},  {"a", "."},
      {"/a", "/"},        {"//a", "/"},    {"a//b", "a"}, {"/", "/"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent_folder(path), parent) << path;
}

TEST(FileOps, ExistenceTests) {
  TempFolder tmp;
  write_file(tmp / "f", "12345");
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);
  EXPECT_TRUE(path_exists(tmp / "f"));
  EXPECT_FALSE(path_exists(tmp / "dangling"));
  EXPECT_TRUE(name_taken(tmp / "dangling"));
  EXPECT_FALSE(name_taken(tmp / "none"));
  EXPECT_EQ(file_size(tmp / "f"), 5u);
  EXPECT_EQ(error_of([&] { file_size(tmp / "none"); }), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace qorva
