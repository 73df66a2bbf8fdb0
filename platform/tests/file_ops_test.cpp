#include "platform/file_ops.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/folder.h"
#include "testing/test_support.h"
#ifdef _WIN32
#include "platform/windows/wide_text.h"
#endif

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

// What a test looks at of a file, the same on both systems: times in nanoseconds since 1970
// (Windows keeps them in 100 ns steps, so the times below are whole 100 ns), whether the file
// is read-only (its write bits, its attribute) and its identity (inode, file index).
struct Facts {
  int64_t access_ns = 0, modify_ns = 0;
  bool read_only = false;
  uint64_t id = 0;
};

constexpr int64_t NS = 1000000000;

#ifdef _WIN32
constexpr int64_t EPOCH_IN_FILETIME = 116444736000000000;  // 1970 counted from 1601

FILETIME filetime_of(int64_t ns) {
  const uint64_t t = static_cast<uint64_t>(ns / 100 + EPOCH_IN_FILETIME);
  return {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

int64_t ns_of(const FILETIME& t) {
  return ((int64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime) - EPOCH_IN_FILETIME) * 100;
}

std::wstring wide(const std::string& path) {
  return windows::widen_or_throw(path);
}

// Wine keeps no DACL it is given: it answers with one made from the Linux mode bits.
using testing::under_wine;

Facts facts_of(const std::string& path) {
  Facts f;
  HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  if (h == INVALID_HANDLE_VALUE) return f;
  EXPECT_TRUE(::GetFileInformationByHandle(h, &info)) << path;
  ::CloseHandle(h);
  f.access_ns = ns_of(info.ftLastAccessTime);
  f.modify_ns = ns_of(info.ftLastWriteTime);
  f.read_only = info.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
  f.id = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return f;
}

void set_times(const std::string& path, int64_t access_ns, int64_t modify_ns) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  const FILETIME a = filetime_of(access_ns), m = filetime_of(modify_ns);
  EXPECT_TRUE(::SetFileTime(h, nullptr, &a, &m));
  ::CloseHandle(h);
}

// The volume a file lies on.
DWORD volume_of(const std::string& path) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  if (h == INVALID_HANDLE_VALUE) return 0;
  ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  return info.dwVolumeSerialNumber;
}
#else
Facts facts_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_atim.tv_sec * NS + st.st_atim.tv_nsec, st.st_mtim.tv_sec * NS + st.st_mtim.tv_nsec,
          !(st.st_mode & 0200), static_cast<uint64_t>(st.st_ino)};
}

void set_times(const std::string& path, int64_t access_ns, int64_t modify_ns) {
  const struct timespec times[2] = {{access_ns / NS, access_ns % NS},
                                    {modify_ns / NS, modify_ns % NS}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}
#endif

// A path below the test's folder, and the whole of a file, kept as UTF-8 all the way: this
// C++ library's std::filesystem reads a narrow path in the C runtime's code page on Windows.
std::string at(const TempFolder& tmp, const std::string& rel) {
  return tmp.path().string() + "/" + rel;
}

void put(const std::string& path, const std::string& bytes) {
#ifdef _WIN32
  testing::must(write_file_atomic(path, bytes));
#else
  write_file(path, bytes);
#endif
}

std::string get(const std::string& path) {
#ifdef _WIN32
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot read " + path);
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(h);
  return out;
#else
  return read_file(path);
#endif
}

// Read-only through the system's own means (on Windows the attribute, which the C runtime's
// chmod sets for a mode without write bits).
void set_read_only(const std::string& path, bool read_only) {
#ifdef _WIN32
  const DWORD attrs = ::GetFileAttributesW(wide(path).c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES) << path;
  ::SetFileAttributesW(wide(path).c_str(), read_only ? attrs | FILE_ATTRIBUTE_READONLY
                                                     : attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
#else
  ASSERT_EQ(::chmod(path.c_str(), read_only ? 0444 : 0644), 0);
#endif
}

// The generic condition of an operation's failure; errc{} when it succeeded.
template <typename Op>
std::errc error_of(const Op& op) {
  const auto result = op();
  if (result.ok()) return std::errc{};
  return static_cast<std::errc>(result.error().code().default_error_condition().value());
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
    unsigned mode;  // on Windows only its write bits count: the read-only attribute
  };
  const Case cases[] = {
      {"empty", "", 0644},
      {"read-only", "read only", 0444},
      {"large, odd size", random_bytes((3 << 20) + 7), 0640},
      {"executable", "#!/bin/sh\n", 0755},
      {"Chinese name 病毒", "中文内容", 0644},
  };
  const int64_t access = 1500000000 * NS + 100, modify = 1600000000 * NS + 222333400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = at(tmp, std::string(c.name) + ".src");
    const std::string to = at(tmp, std::string(c.name) + ".dst");
    put(from, c.content);
    set_times(from, access, modify);
#ifdef _WIN32
    set_read_only(from, !(c.mode & 0200));
#else
    ASSERT_EQ(::chmod(from.c_str(), c.mode), 0);
#endif

    testing::must(copy_file_keeping(from, to));
    const Facts copy = facts_of(to);
#ifndef _WIN32
    EXPECT_EQ(stat_of(to).st_mode & 07777, c.mode);
#endif
    EXPECT_EQ(copy.read_only, !(c.mode & 0200));
    EXPECT_EQ(copy.access_ns, access);
    EXPECT_EQ(copy.modify_ns, modify);
    EXPECT_EQ(get(to), c.content);
    EXPECT_EQ(get(from), c.content);
    set_read_only(from, false);
    set_read_only(to, false);
  }
  // Nothing but the originals and their copies: no temporary file stays behind.
  EXPECT_EQ(testing::list_folder(tmp.path().string()).size(), 2 * std::size(cases));
}

TEST(FileOps, CopyRefusesWhatItMustNotTouch) {
  TempFolder tmp;
  write_file(tmp / "src", "new");
  write_file(tmp / "taken", "old");
  std::filesystem::create_directory(tmp / "dir");
  struct Case {
    const char* what;
    std::string from, to;
    std::errc error;
  };
  std::vector<Case> cases = {
      {"existing target", tmp / "src", tmp / "taken", std::errc::file_exists},
      {"missing source", tmp / "none", tmp / "out1", std::errc::no_such_file_or_directory},
      {"folder source", tmp / "dir", tmp / "out2", std::errc::is_a_directory},
      {"target folder missing", tmp / "src", tmp / "no/out4", std::errc::no_such_file_or_directory},
  };
#ifdef _WIN32
  // A device stands in every folder under its reserved name; it is never read.
  cases.push_back({"device source", tmp / "NUL", tmp / "out3", std::errc::invalid_argument});
#else
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  cases.push_back(
      {"FIFO source (must not hang)", tmp / "fifo", tmp / "out3", std::errc::invalid_argument});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { return copy_file_keeping(c.from, c.to); }), c.error);
  }
  EXPECT_EQ(read_file(tmp / "taken"), "old");
  for (const char* left : {"out1", "out2", "out3"}) EXPECT_FALSE(name_taken(tmp / left)) << left;
}

TEST(FileOps, MoveNeverReplaces) {
  TempFolder tmp;
  write_file(tmp / "a", "a");
  write_file(tmp / "b", "b");
  std::filesystem::create_directory(tmp / "dir");
  EXPECT_EQ(error_of([&] { return move_no_replace(tmp / "a", tmp / "b"); }),
            std::errc::file_exists);
  EXPECT_EQ(error_of([&] { return move_no_replace(tmp / "a", tmp / "dir"); }),
            std::errc::file_exists);
  EXPECT_EQ(error_of([&] { return move_no_replace(tmp / "none", tmp / "x"); }),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(tmp / "a"), "a");
  EXPECT_EQ(read_file(tmp / "b"), "b");
  const uint64_t id = facts_of(tmp / "a").id;
  testing::must(move_no_replace(tmp / "a", tmp / "c"));
  EXPECT_FALSE(name_taken(tmp / "a"));
  EXPECT_EQ(facts_of(tmp / "c").id, id);  // a rename, not a copy
}

// A lone file moves by a rename; a file with another hard link, a folder or nothing at all is
// left for the caller to copy, and a name taken is an error.
TEST(FileOps, MoveIfSameVolumeTakesLoneFilesOnly) {
  TempFolder tmp;
  write_file(tmp / "lone", "lone");
  write_file(tmp / "linked", "linked");
  std::filesystem::create_hard_link(tmp / "linked", tmp / "other-link");
  std::filesystem::create_directory(tmp / "dir");
  write_file(tmp / "taken", "taken");
  EXPECT_FALSE(testing::must(move_file_if_same_volume(tmp / "linked", tmp / "linked.moved")));
  EXPECT_FALSE(testing::must(move_file_if_same_volume(tmp / "dir", tmp / "dir.moved")));
  EXPECT_FALSE(testing::must(move_file_if_same_volume(tmp / "none", tmp / "none.moved")));
  EXPECT_EQ(error_of([&] { return move_file_if_same_volume(tmp / "lone", tmp / "taken"); }),
            std::errc::file_exists);
  for (const char* left : {"linked.moved", "dir.moved", "none.moved"}) {
    EXPECT_FALSE(name_taken(tmp / left)) << left;
  }
  EXPECT_EQ(read_file(tmp / "taken"), "taken");
  const uint64_t id = facts_of(tmp / "lone").id;
  EXPECT_TRUE(testing::must(move_file_if_same_volume(tmp / "lone", at(tmp, "中文.vir"))));
  EXPECT_FALSE(name_taken(tmp / "lone"));
  EXPECT_EQ(facts_of(at(tmp, "中文.vir")).id, id);
  EXPECT_EQ(get(at(tmp, "中文.vir")), "lone");
}

// A second volume for moves across devices: /dev/shm is tmpfs where it exists (under Wine
// "Z:/dev/shm", which Wine moves to as to another volume: ERROR_NOT_SAME_DEVICE). A drive
// letter of its own would need DefineDosDeviceW, whose mappings Wine's file calls do not see.
std::unique_ptr<TempFolder> second_volume(const TempFolder& disk) {
#ifdef _WIN32
  auto made = folder_on("Z:/dev/shm");
  if (made && volume_of(disk.path().string()) == volume_of(made->path().string())) made.reset();
#else
  auto made = folder_on("/dev/shm");
  if (made && stat_of(disk / ".").st_dev == stat_of(*made / ".").st_dev) made.reset();
#endif
  return made;
}

TEST(FileOps, MoveAcrossFileSystemsCopiesThenDeletes) {
  TempFolder disk;
  const auto shm_made = second_volume(disk);
  if (!shm_made) GTEST_SKIP() << "no second file system here";
  const TempFolder& shm = *shm_made;
  write_file(disk / "a", random_bytes(100000));
  const int64_t access = 1500000000 * NS, modify = 1600000000 * NS + 500;
  set_times(disk / "a", access, modify);
  set_read_only(disk / "a", true);
  write_file(shm / "taken", "keep");

  EXPECT_EQ(error_of([&] { return move_no_replace(disk / "a", shm / "taken"); }),
            std::errc::file_exists);
  EXPECT_EQ(read_file(shm / "taken"), "keep");
  EXPECT_FALSE(testing::must(move_file_if_same_volume(disk / "a", shm / "a")));
  EXPECT_FALSE(name_taken(shm / "a"));
  // A read-only source goes too: a move takes its name as a rename would.
  testing::must(move_no_replace(disk / "a", shm / "a"));
  EXPECT_FALSE(name_taken(disk / "a"));
  EXPECT_EQ(read_file(shm / "a"), random_bytes(100000));
  EXPECT_TRUE(facts_of(shm / "a").read_only);
  EXPECT_EQ(facts_of(shm / "a").modify_ns, modify);
#ifndef _WIN32
  EXPECT_EQ(stat_of(shm / "a").st_mode & 0777, 0444u);
#endif
  // Back, under a Chinese name, and nothing left of the copying in either folder.
  testing::must(move_no_replace(shm / "a", at(disk, "回来")));
  EXPECT_EQ(get(at(disk, "回来")), random_bytes(100000));
  EXPECT_EQ(testing::list_folder(disk.path().string()), std::vector<std::string>{"回来"});
  EXPECT_EQ(testing::list_folder(shm.path().string()), std::vector<std::string>{"taken"});
  set_read_only(at(disk, "回来"), false);
}

TEST(FileOps, MoveAcrossFileSystemsThatCannotDeleteKeepsBoth) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a user whom the folder refuses the delete: no second user here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  TempFolder disk;
  const auto shm_made = second_volume(disk);
  if (!shm_made) GTEST_SKIP() << "no second file system here";
  const TempFolder& shm = *shm_made;
  write_file(disk / "a", "content");  // root's folder: readable, not changeable for nobody
  ASSERT_EQ(::chown((shm / ".").c_str(), NOBODY, NOBODY), 0);
  testing::run_unprivileged([&] {
    std::errc error = error_of([&] { return move_no_replace(disk / "a", shm / "a"); });
    EXPECT_EQ(error, std::errc::permission_denied);
    EXPECT_EQ(read_file(shm / "a"), "content");
    EXPECT_EQ(read_file(disk / "a"), "content");
  });
#endif
}

// A folder that may be changed but not read (write and search bits only) cannot be opened to
// flush it; a move into or out of one still succeeds, reports itself, and is a rename.
TEST(FileOps, MovesThroughAFolderThatCannotBeRead) {
#ifdef _WIN32
  GTEST_SKIP() << "permission bits of a folder: Windows has no write-and-search-only folder";
#else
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
    EXPECT_TRUE(testing::must(move_file_if_same_volume(tmp / "wx/a", tmp / "open/a")));
    EXPECT_FALSE(name_taken(tmp / "wx/a"));
    EXPECT_EQ(stat_of(tmp / "open/a").st_ino, a);
    testing::must(move_no_replace(tmp / "open/a", tmp / "wx/a2"));
    EXPECT_EQ(read_file(tmp / "wx/a2"), "a");
    EXPECT_FALSE(name_taken(tmp / "open/a"));
    // A copy into such a folder is flushed too.
    testing::must(copy_file_keeping(tmp / "wx/b", tmp / "wx/b2"));
    EXPECT_EQ(read_file(tmp / "wx/b2"), "b");
  });
#endif
}

TEST(FileOps, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  TempFolder tmp;
  std::filesystem::create_directory(tmp / "d");
  const std::string list = at(tmp, "d/列表.json");
  testing::must(write_file_atomic(list, "first"));
  EXPECT_EQ(get(list), "first");
  const uint64_t first = facts_of(list).id;
  testing::must(write_file_atomic(list, std::string(100000, 'x')));
  EXPECT_NE(facts_of(list).id, first);  // a new file renamed in, not rewritten
  EXPECT_EQ(get(list), std::string(100000, 'x'));
  testing::must(write_file_atomic(list, ""));
  EXPECT_EQ(get(list), "");
  EXPECT_FALSE(facts_of(list).read_only);
#ifndef _WIN32
  EXPECT_EQ(stat_of(list).st_mode & 0777, 0644u);
#endif

  // A failed replace (a folder in the way) leaves what was there and no temporary file.
  std::filesystem::create_directory(tmp / "d/folder");
  EXPECT_NE(error_of([&] { return write_file_atomic(tmp / "d/folder", "x"); }), std::errc{});
  EXPECT_TRUE(is_folder(tmp / "d/folder"));
  EXPECT_EQ(testing::list_folder(tmp / "d"), (std::vector<std::string>{"folder", "列表.json"}));
  // A save never creates its folder.
  EXPECT_EQ(error_of([&] { return write_file_atomic(tmp / "missing/list", "x"); }),
            std::errc::no_such_file_or_directory);
  EXPECT_FALSE(name_taken(tmp / "missing"));
}

TEST(FileOps, CreateFoldersMakesParentsAndRefusesFiles) {
  TempFolder tmp;
  testing::must(create_folders(tmp / "a/b/c/"));
  EXPECT_TRUE(is_folder(tmp / "a/b/c"));
  testing::must(create_folders(tmp / "a/b/c"));  // already there
  testing::must(create_folders(at(tmp, "样本/深/处")));
  EXPECT_TRUE(is_folder(at(tmp, "样本/深/处")));
  write_file(tmp / "file", "");
  EXPECT_EQ(error_of([&] { return create_folders(tmp / "file/sub"); }), std::errc::not_a_directory);
  EXPECT_EQ(error_of([&] { return create_folders(tmp / "file"); }), std::errc::file_exists);
}

TEST(FileOps, ParentFolder) {
  std::vector<std::pair<const char*, const char*>> cases = {
      {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"a/b", "a"}, {"a", "."}, {"a//b", "a"},
  };
#ifdef _WIN32
  const std::pair<const char*, const char*> windows_cases[] = {
      {"/a", "\\"},          {"/", "\\"},      {"C:\\a\\b", "C:\\a"},
      {"C:\\a", "C:\\"},     {"C:\\", "C:\\"}, {"C:/a/b/", "C:/a"},
      {"a\\b\\\\c", "a\\b"}, {"C:a", "C:"},    {"Z:/病毒/样本.exe", "Z:/病毒"},
  };
  cases.insert(cases.end(), std::begin(windows_cases), std::end(windows_cases));
#else
  const std::pair<const char*, const char*> linux_cases[] = {
      {"/a", "/"}, {"//a", "/"}, {"/", "/"}, {"a\\b", "."}};
  cases.insert(cases.end(), std::begin(linux_cases), std::end(linux_cases));
#endif
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent_folder(path), parent) << path;
}

TEST(FileOps, ExistenceTests) {
  TempFolder tmp;
  write_file(tmp / "f", "12345");
  put(at(tmp, "文件"), "");
  std::filesystem::create_directory(tmp / "dir");
  EXPECT_TRUE(path_exists(tmp / "f"));
  EXPECT_FALSE(name_taken(tmp / "none"));
  EXPECT_FALSE(path_exists(tmp / "none"));
  EXPECT_EQ(testing::must(file_size(tmp / "f")), 5u);
  EXPECT_EQ(error_of([&] { return file_size(tmp / "none"); }),
            std::errc::no_such_file_or_directory);
  const struct {
    std::string path;
    PathKind kind;
    uint64_t size;
  } kinds[] = {
      {tmp / "f", PathKind::regular, 5},  {at(tmp, "文件"), PathKind::regular, 0},
      {tmp / "dir", PathKind::folder, 0}, {tmp / "none", PathKind::missing, 0},
#ifdef _WIN32
      {tmp / "NUL", PathKind::other, 0},  {"\\\\.\\NUL", PathKind::other, 0},
#else
      {"/dev/null", PathKind::other, 0},
#endif
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(path_info(k.path).kind, k.kind);
    EXPECT_EQ(path_info(k.path).size, k.size);
    EXPECT_EQ(is_folder(k.path), k.kind == PathKind::folder);
  }
#ifndef _WIN32
  // Windows links need a privilege (and Wine cannot make them): a dangling one is Linux's here.
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);
  EXPECT_FALSE(path_exists(tmp / "dangling"));
  EXPECT_TRUE(name_taken(tmp / "dangling"));
#endif
}

// A path past what the system takes at once (4,096 bytes on Linux, MAX_PATH on Windows) is
// looked at like any other: what a check found deep in a tree can be acted on by its path.
TEST(FileOps, APathPastTheSystemsLimitIsLookedAtAllTheSame) {
  TempFolder tmp;
  const size_t depth = testing::deep_tree_depth();
  testing::DeepTree deep(tmp.path().string(), depth);
  ASSERT_TRUE(deep.made());
  const std::string file = deep.write(depth, "f.exe", "12345");
  ASSERT_FALSE(file.empty());
  const std::string folder = deep.deepest();
  const std::string sep = file.substr(folder.size(), 1);
  ASSERT_GT(folder.size(), 260u);
  const struct {
    std::string path;
    PathKind kind;
    uint64_t size;
  } kinds[] = {
      {file, PathKind::regular, 5},
      {folder, PathKind::folder, 0},
      {folder + sep + "none", PathKind::missing, 0},
      {file + sep + "none", PathKind::missing, 0},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.path.substr(k.path.size() - 12));
    EXPECT_EQ(path_info(k.path).kind, k.kind);
    EXPECT_EQ(path_info(k.path).size, k.size);
    EXPECT_EQ(path_exists(k.path), k.kind != PathKind::missing);
    EXPECT_EQ(name_taken(k.path), k.kind != PathKind::missing);
    EXPECT_EQ(is_folder(k.path), k.kind == PathKind::folder);
  }
  EXPECT_EQ(testing::must(file_size(file)), 5u);
#ifndef _WIN32
  // Links deep down: one to the file counts as the file; a dangling one is a taken name alone.
  const Folder at = Folder::open(folder);
  ASSERT_TRUE(at.is_open());
  ASSERT_EQ(::symlinkat("f.exe", static_cast<int>(at.native()), "to-file"), 0);
  ASSERT_EQ(::symlinkat("nowhere", static_cast<int>(at.native()), "dangling"), 0);
  EXPECT_EQ(path_info(folder + "/to-file").kind, PathKind::regular);
  EXPECT_EQ(path_info(folder + "/to-file").size, 5u);
  EXPECT_FALSE(path_exists(folder + "/dangling"));
  EXPECT_TRUE(name_taken(folder + "/dangling"));
#endif
}

// A read-only file keeps its name from remove_file on Windows (where the attribute guards it)
// and not from remove_own_file; on Linux neither is held back by the file's own bits.
TEST(FileOps, RemoveOwnFileDeletesReadOnlyFiles) {
  TempFolder tmp;
  write_file(tmp / "ro", "x");
  write_file(tmp / "ro2", "x");
  set_read_only(tmp / "ro", true);
  set_read_only(tmp / "ro2", true);
#ifdef _WIN32
  EXPECT_EQ(error_of([&] { return remove_file(tmp / "ro"); }), std::errc::permission_denied);
  EXPECT_TRUE(name_taken(tmp / "ro"));
  EXPECT_TRUE(facts_of(tmp / "ro").read_only);
#else
  testing::must(remove_file(tmp / "ro2"));
  EXPECT_FALSE(name_taken(tmp / "ro2"));
#endif
  testing::must(remove_own_file(tmp / "ro"));
  EXPECT_FALSE(name_taken(tmp / "ro"));
  EXPECT_EQ(error_of([&] { return remove_own_file(tmp / "ro"); }),
            std::errc::no_such_file_or_directory);
  if (name_taken(tmp / "ro2")) set_read_only(tmp / "ro2", false);
}

#ifdef _WIN32
// The DACL a path carries: whether it is protected from inheritance, and every allowed entry.
struct Dacl {
  bool protected_ = false;
  std::vector<std::pair<std::vector<unsigned char>, ACCESS_MASK>> allowed;  // SID, access
  size_t entries = 0;
};

Dacl dacl_of(const std::string& path) {
  Dacl out;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = wide(path);
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &acl, nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no DACL for " << path;
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.protected_ = control & SE_DACL_PROTECTED;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) continue;
    ++out.entries;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    const auto* bytes = static_cast<unsigned char*>(sid);
    out.allowed.push_back({{bytes, bytes + ::GetLengthSid(sid)}, allowed->Mask});
  }
  ::LocalFree(sd);
  return out;
}

std::vector<unsigned char> user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buf[256];
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
  const auto* bytes = static_cast<unsigned char*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

// No execute bits on Windows: a sealed copy's DACL grants its owner alone everything but
// FILE_EXECUTE, and an unsealed file takes what its folder hands down again.
TEST(FileOps, SealDeniesExecutionAndThePrivateFolderIsTheOwners) {
  TempFolder tmp;
  const std::string q = tmp / "q";
  testing::must(create_folders(q));
  make_private_folder(q);
  write_file(q + "/a.exe.vir", "MZ");
  set_read_only(q + "/a.exe.vir", true);
  seal_file(q + "/a.exe.vir");
  // The copy keeps its read-only attribute itself; no record stands beside it.
  EXPECT_TRUE(facts_of(q + "/a.exe.vir").read_only);
  EXPECT_EQ(sealed_mode(q + "/a.exe.vir"), std::nullopt);
  EXPECT_EQ(testing::list_folder(q), std::vector<std::string>{"a.exe.vir"});
  EXPECT_EQ(read_file(q + "/a.exe.vir"), "MZ");
  // Wine keeps no DACL it is given, so what it shows of them says nothing there.
  if (!under_wine()) {
    const Dacl folder = dacl_of(q);
    EXPECT_TRUE(folder.protected_);
    ASSERT_EQ(folder.allowed.size(), 1u);
    EXPECT_EQ(folder.entries, 1u);
    EXPECT_EQ(folder.allowed[0].first, user_sid());
    EXPECT_EQ(folder.allowed[0].second & FILE_ALL_ACCESS, DWORD(FILE_ALL_ACCESS));

    const Dacl sealed = dacl_of(q + "/a.exe.vir");
    EXPECT_TRUE(sealed.protected_);
    ASSERT_EQ(sealed.allowed.size(), 1u);
    EXPECT_EQ(sealed.entries, 1u);
    EXPECT_EQ(sealed.allowed[0].first, user_sid());
    EXPECT_EQ(sealed.allowed[0].second & FILE_EXECUTE, 0u);
    EXPECT_EQ(sealed.allowed[0].second & (FILE_READ_DATA | FILE_WRITE_DATA | DELETE),
              DWORD(FILE_READ_DATA | FILE_WRITE_DATA | DELETE));
  }

  testing::must(move_no_replace(q + "/a.exe.vir", tmp / "a.exe"));
  unseal_file(tmp / "a.exe", sealed_mode(tmp / "a.exe"));
  if (!under_wine()) {
    EXPECT_FALSE(dacl_of(tmp / "a.exe").protected_);
  }
  EXPECT_TRUE(facts_of(tmp / "a.exe").read_only);
  EXPECT_EQ(read_file(tmp / "a.exe"), "MZ");
  set_read_only(tmp / "a.exe", false);
  // Best effort: a path that is not there changes nothing and throws nothing.
  seal_file(tmp / "none");
  unseal_file(tmp / "none", std::nullopt);
  make_private_folder(tmp / "none");
}
#endif

}  // namespace
}  // namespace qorva
