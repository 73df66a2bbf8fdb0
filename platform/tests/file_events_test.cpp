// The file event roads against the system's own calls (inotify here, ReadDirectoryChangesW on
// Windows), in folders of the test's own; the scope's limits and the Downloads lookup from
// literal inputs.
#include "platform/file_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "common/fs_path.h"
#include "platform/install_paths.h"
#include "testing/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qorva {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::must;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;

#ifdef _WIN32
constexpr const char* SEP = ";";
#else
constexpr const char* SEP = ":";
#endif

TEST(WatchScope, ParsedFromTheVariable) {
  EXPECT_FALSE(parse_watch_scope(nullptr).has_value());
  EXPECT_EQ(parse_watch_scope(""), std::vector<std::string>{});
  const std::string two = std::string("/a") + SEP + SEP + "/b c" + SEP;
  EXPECT_EQ(parse_watch_scope(two.c_str()), (std::vector<std::string>{"/a", "/b c"}));
  ScopedEnv env("QORVA_WATCH_SCOPE", "/x");
  EXPECT_EQ(watch_scope_from_env(), std::vector<std::string>{"/x"});
  EXPECT_EQ(WatchOptions{}.scope, std::vector<std::string>{"/x"});
}

TEST(WatchScope, LimitsFoldersByWholeNames) {
  struct Case {
    std::vector<std::string> folders;
    std::optional<std::vector<std::string>> scope;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"/home/u", "/data"}, std::nullopt, {"/home/u", "/data"}},
      // A folder inside the scope stays; one that holds the scope gives the scope's folder.
      {{"/t/s/in", "/"}, std::vector<std::string>{"/t/s"}, {"/t/s"}},
      {{"/t/s/in"}, std::vector<std::string>{"/t/s/"}, {"/t/s/in"}},
      // "/t/sx" is not below "/t/s".
      {{"/t/sx", "/t"}, std::vector<std::string>{"/t/s"}, {"/t/s"}},
      {{"/other"}, std::vector<std::string>{"/t/s"}, {}},
      {{"/t/s"}, std::vector<std::string>{}, {}},
      // Each folder once; one inside another already taken adds nothing.
      {{"/t/s/a", "/t/s", "/t/s/a/b"}, std::nullopt, {"/t/s"}},
      {{"/t/s//", "/"}, std::nullopt, {"/"}},
      {{"/home/u/"}, std::vector<std::string>{"/home"}, {"/home/u"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scoped_folders(c.folders, c.scope), c.want) << c.folders.front();
  }
#ifdef _WIN32
  // A drive's root keeps its separator; a backslash separates as a slash does.
  EXPECT_EQ(scoped_folders({"C:\\", "D:\\x\\"}, std::nullopt),
            (std::vector<std::string>{"C:\\", "D:\\x"}));
  EXPECT_TRUE(path_within("C:\\Users\\u", "C:\\"));
  EXPECT_TRUE(path_within("C:\\Users\\u", "C:\\Users"));
#endif
  EXPECT_TRUE(path_within("/a/b", "/a"));
  EXPECT_TRUE(path_within("/a", "/a/"));
  EXPECT_TRUE(path_within("/a/b", "/"));
  EXPECT_FALSE(path_within("/ab", "/a"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
  EXPECT_FALSE(path_within("/a", ""));
}

TEST(Downloads, UserDirsEntry) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/home/u/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl/\"\n", "/srv/dl/"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\r\n", "/home/u/with \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u"},
      // Relative, another variable, or a name that only begins like HOME: not taken.
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/d\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR_X=\"/x\"\n# XDG_DOWNLOAD_DIR=\"/y\"\n", std::nullopt},
      {"", std::nullopt},
      // The last line that sets it decides.
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_user_dirs_download(c.text, "/home/u/"), c.want) << c.text;
  }
  EXPECT_EQ(parse_user_dirs_download("XDG_DOWNLOAD_DIR=\"$HOME/d\"", ""), std::nullopt);
}

#ifndef _WIN32
TEST(Downloads, FromTheUsersConfigElseHome) {
  TempFolder home;
  ScopedEnv env("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(downloads_folder(), home / "Downloads");
  write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
  EXPECT_EQ(downloads_folder(), home / "dl");
  // XDG_CONFIG_HOME, when absolute, is where the file is looked for.
  write_file(home / "conf/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/elsewhere\"\n");
  env.set("XDG_CONFIG_HOME", home / "conf");
  EXPECT_EQ(downloads_folder(), "/elsewhere");
  env.set("XDG_CONFIG_HOME", "conf");
  EXPECT_EQ(downloads_folder(), home / "dl");
  env.set("HOME", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(downloads_folder(), "");
}
#else
TEST(Downloads, TheKnownFolder) {
  const std::string folder = downloads_folder();
  EXPECT_FALSE(folder.empty());
  EXPECT_EQ(file_name_of(folder), "Downloads") << folder;
}
#endif

// A watch and what it has told so far.
class Watched {
 public:
  Watched(const std::vector<std::string>& folders, WatchOptions options = {})
      : Watched(watch_folders(folders, options)) {}
  explicit Watched(Result<std::unique_ptr<FileWatch>> made) {
    if (!made.ok()) {
      failure_ = made.error().message();
      return;
    }
    watch_ = std::move(made).value();
  }
  bool ok() const { return watch_ != nullptr; }
  // Why it could not be had.
  const std::string& failure() const { return failure_; }
  FileWatch& watch() { return *watch_; }

  // Waits until an event holds `want` (the ones before are kept in seen()).
  bool see(const std::function<bool(const FileEvent&)>& want,
           milliseconds limit = milliseconds(5000)) {
    for (size_t i = 0; i < seen_.size(); ++i) {
      if (want(seen_[i])) return true;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    std::stop_source never;
    while (watch_ && std::chrono::steady_clock::now() < end) {
      // The whole batch is kept, whichever of its events is the one looked for.
      bool found = false;
      for (FileEvent& e : watch_->wait(never.get_token(), milliseconds(50))) {
        seen_.push_back(std::move(e));
        found = found || want(seen_.back());
      }
      if (found) return true;
    }
    return false;
  }
  bool see(FileEventKind kind, const std::string& path) {
    return see([&](const FileEvent& e) { return e.kind == kind && e.path == path; });
  }
  // Everything told within `quiet`.
  const std::vector<FileEvent>& drain(milliseconds quiet = milliseconds(200)) {
    see([](const FileEvent&) { return false; }, quiet);
    return seen_;
  }
  size_t count(FileEventKind kind) {
    return std::count_if(seen_.begin(), seen_.end(),
                         [&](const FileEvent& e) { return e.kind == kind; });
  }
  bool saw_path(const std::string& path) {
    return std::any_of(seen_.begin(), seen_.end(),
                       [&](const FileEvent& e) { return e.path == path; });
  }
  std::string told() const {
    std::string out;
    for (const FileEvent& e : seen_) {
      out += std::to_string(static_cast<int>(e.kind)) + " " + e.path + " " + e.problem + "\n";
    }
    return out;
  }

 private:
  std::unique_ptr<FileWatch> watch_;
  std::vector<FileEvent> seen_;
  std::string failure_;
};

// Watches limited to the test's own folder, as every test here is.
WatchOptions within(const TempFolder& t, std::optional<size_t> limit = std::nullopt) {
  return WatchOptions{std::vector<std::string>{t.path().string()}, limit};
}

// The folder's name joined as the system joins paths.
std::string under(const TempFolder& t, const std::string& relative) {
  std::string path = t / relative;
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

TEST(FolderWatch, AFileWrittenAndOneMovedIn) {
  TempFolder t;
  fs::create_directories(t.path() / "watched");
  fs::create_directories(t.path() / "outside");
  Watched w({under(t, "watched")}, within(t));
  ASSERT_TRUE(w.ok()) << w.failure();
  EXPECT_EQ(w.watch().folders(), std::vector<std::string>{under(t, "watched")});
  write_file(t / "watched/new.exe", "MZ");
  EXPECT_TRUE(w.see(FileEventKind::closed_written, under(t, "watched/new.exe"))) << w.told();
  write_file(t / "outside/dropped.exe", "MZ");
  fs::rename(t.path() / "outside/dropped.exe", t.path() / "watched/renamed.exe");
  EXPECT_TRUE(w.see(FileEventKind::moved_in, under(t, "watched/renamed.exe"))) << w.told();
  EXPECT_FALSE(w.saw_path(under(t, "outside/dropped.exe")));
}

#ifdef _WIN32
// A writer that holds the file without sharing it for writing: the open waits for it to let go,
// within its patience.
TEST(OpenWhenWritten, WaitsForTheWriterWithinItsPatience) {
  TempFolder t;
  const std::string path = write_file(t / "busy.exe", "MZ");
  const std::wstring wide = fs_path(path).wstring();
  HANDLE writer = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  const Result<RegularFile> early = open_when_written(path, milliseconds(60));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().code(), std::error_code(ERROR_SHARING_VIOLATION, std::system_category()));
  std::jthread letting_go([writer] {
    std::this_thread::sleep_for(milliseconds(150));
    ::CloseHandle(writer);
  });
  const Result<RegularFile> later = open_when_written(path, std::chrono::seconds(10));
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(later.value().size(), 2u);
  EXPECT_FALSE(open_when_written(t / "missing", std::chrono::seconds(10)).ok());
}
#else
TEST(OpenWhenWritten, OpensAtOnceWhereNothingIsShared) {
  TempFolder t;
  const std::string path = write_file(t / "busy.exe", "MZ");
  std::ofstream writer(path, std::ios::app);
  const Result<RegularFile> file = open_when_written(path, milliseconds(0));
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file.value().size(), 2u);
}
#endif

#ifndef _WIN32
// Below: the inotify road's own bookkeeping of the folders of a tree.

TEST(FolderWatch, NewFoldersAreWatchedWithTheFilesAlreadyInThem) {
  TempFolder t;
  fs::create_directories(t.path() / "w/old/deeper");
  fs::create_directories(t.path() / "outside/tree/sub");
  Watched w({t / "w"}, within(t));
  ASSERT_TRUE(w.ok()) << w.failure();
  write_file(t / "w/old/deeper/a", "x");
  EXPECT_TRUE(w.see(FileEventKind::closed_written, t / "w/old/deeper/a")) << w.told();
  // Made after the watch began, written to at once.
  fs::create_directories(t.path() / "w/fresh/one");
  write_file(t / "w/fresh/one/b", "x");
  EXPECT_TRUE(w.see([&](const FileEvent& e) { return e.path == t / "w/fresh/one/b"; })) << w.told();
  // A tree moved in: its files are told, and its folders are watched from then on.
  write_file(t / "outside/tree/sub/c", "x");
  fs::rename(t.path() / "outside/tree", t.path() / "w/tree");
  EXPECT_TRUE(w.see(FileEventKind::moved_in, t / "w/tree/sub/c")) << w.told();
  write_file(t / "w/tree/sub/d", "x");
  EXPECT_TRUE(w.see(FileEventKind::closed_written, t / "w/tree/sub/d")) << w.told();
}

TEST(FolderWatch, FoldersRenamedMovedOutAndRemoved) {
  TempFolder t;
  fs::create_directories(t.path() / "w/a/b");
  fs::create_directories(t.path() / "w/gone");
  fs::create_directories(t.path() / "away");
  Watched w({t / "w"}, within(t));
  ASSERT_TRUE(w.ok()) << w.failure();
  // Renamed within the tree: its files are told by the new name, below it too.
  fs::rename(t.path() / "w/a", t.path() / "w/renamed");
  write_file(t / "w/renamed/b/f", "x");
  EXPECT_TRUE(w.see(FileEventKind::closed_written, t / "w/renamed/b/f")) << w.told();
  // Moved out: no longer watched.
  fs::rename(t.path() / "w/renamed", t.path() / "away/it");
  write_file(t / "away/it/b/g", "x");
  // Removed, and made again: watched again.
  fs::remove_all(t.path() / "w/gone");
  fs::create_directories(t.path() / "w/gone");
  write_file(t / "w/gone/h", "x");
  // Written before or after the new folder's watch was set: told either way.
  EXPECT_TRUE(w.see([&](const FileEvent& e) { return e.path == t / "w/gone/h"; })) << w.told();
  w.drain();
  for (const std::string& stale : {t / "away/it/b/g", t / "w/renamed/b/g", t / "w/a/b/f"}) {
    EXPECT_FALSE(w.saw_path(stale)) << w.told();
  }
  EXPECT_EQ(w.count(FileEventKind::problem), 0u) << w.told();
  // The watched folder itself removed: said, once.
  fs::remove_all(t.path() / "w");
  EXPECT_TRUE(w.see([&](const FileEvent& e) {
    return e.kind == FileEventKind::problem && e.path == t / "w" &&
           e.problem.find("removed") != std::string::npos;
  })) << w.told();
  w.drain();
  EXPECT_EQ(w.count(FileEventKind::problem), 1u) << w.told();
}

TEST(FolderWatch, NamesOfAnyBytesAndDeepFolders) {
  TempFolder t;
  const std::string odd = std::string("a\xff\x01 b\nc\\d");
  fs::create_directories(t.path() / "w");
  const size_t depth = testing::deep_tree_depth();
  testing::DeepTree deep(t / "w", depth);
  ASSERT_TRUE(deep.made());
  Watched w({t / "w"}, within(t));
  ASSERT_TRUE(w.ok()) << w.failure();
  fs::create_directories(t.path() / "w" / odd);
  write_file(t.path() / "w" / odd / odd, "x");
  EXPECT_TRUE(w.see([&](const FileEvent& e) { return e.path == t / "w" + "/" + odd + "/" + odd; }))
      << w.told();
  // Far past the 4 KiB a path may have in one system call.
  const std::string far = deep.write(depth, "far.exe", "MZ");
  ASSERT_GT(far.size(), 4096u);
  EXPECT_TRUE(w.see(FileEventKind::closed_written, far));
}

// More events than the kernel queues: the loss is told as a rescan of the watched folder, and
// the folders renamed and made meanwhile are watched by their names from then on.
TEST(FolderWatch, AnOverflowAsksForARescanAndWatchesWhatChangedMeanwhile) {
  const auto queued = read_file("/proc/sys/fs/inotify/max_queued_events");
  const size_t limit = std::stoul(queued);
  if (limit > 100000) GTEST_SKIP() << "the kernel queues " << limit << " events; too many to flood";
  TempFolder t;
  fs::create_directories(t.path() / "w/flood");
  fs::create_directories(t.path() / "w/a");
  Watched w({t / "w"}, within(t));
  ASSERT_TRUE(w.ok()) << w.failure();
  // Each file is made and closed: two events, none read until the flood is over.
  for (size_t i = 0; i < limit / 2 + 100; ++i) {
    write_file(t / ("w/flood/" + std::to_string(i)), "");
  }
  fs::rename(t.path() / "w/a", t.path() / "w/b");
  fs::create_directories(t.path() / "w/new/deeper");
  EXPECT_TRUE(w.see(FileEventKind::rescan_needed, t / "w")) << w.told().substr(0, 500);
  write_file(t / "w/b/x", "x");
  write_file(t / "w/new/deeper/y", "x");
  EXPECT_TRUE(w.see(FileEventKind::closed_written, t / "w/b/x"));
  EXPECT_TRUE(w.see(FileEventKind::closed_written, t / "w/new/deeper/y"));
  EXPECT_FALSE(w.saw_path(t / "w/a/x"));
}

// A folder the watching user may not enter is said, and the rest is watched.
TEST(FolderWatch, AFolderThatCannotBeEnteredIsSaid) {
  QORVA_SKIP_UNLESS_CAN_DROP_PRIVILEGES();
  TempFolder t;
  fs::create_directories(t.path() / "w/closed");
  fs::create_directories(t.path() / "w/open");
  fs::permissions(t.path() / "w/closed", fs::perms::owner_all);
  testing::give_to_nobody(t / "w/open");
  testing::run_unprivileged([&] {
    Watched w({t / "w"}, within(t));
    ASSERT_TRUE(w.ok()) << w.failure();
    EXPECT_TRUE(w.see([&](const FileEvent& e) {
      return e.kind == FileEventKind::problem && e.path == t / "w/closed" &&
             e.problem.find("Permission denied") != std::string::npos;
    })) << w.told();
    write_file(t / "w/open/f", "x");
    EXPECT_TRUE(w.see(FileEventKind::closed_written, t / "w/open/f")) << w.told();
  });
}

TEST(FolderWatch, TheWatchLimitIsSaidOnce) {
  TempFolder t;
  for (const char* sub : {"w/a", "w/b", "w/c", "w/d"}) fs::create_directories(t.path() / sub);
  Watched w({t / "w"}, within(t, size_t{2}));
  ASSERT_TRUE(w.ok()) << w.failure();
  fs::create_directories(t.path() / "w/e");
  w.drain();
  EXPECT_EQ(w.count(FileEventKind::problem), 1u) << w.told();
  EXPECT_TRUE(w.see([](const FileEvent& e) {
    return e.kind == FileEventKind::problem &&
           e.problem.find("limit reached (2 watches)") != std::string::npos;
  })) << w.told();
  // The two watches it has still tell.
  write_file(t / "w/top", "x");
  EXPECT_TRUE(w.see(FileEventKind::closed_written, t / "w/top")) << w.told();
}
#endif

TEST(FolderWatch, TheScopeLeavesOutWhatIsNotInIt) {
  TempFolder t;
  fs::create_directories(t.path() / "home/inside");
  fs::create_directories(t.path() / "other");
  ScopedEnv env("QORVA_WATCH_SCOPE", under(t, "home/inside"));
  Watched w({under(t, "home"), under(t, "other")});
  ASSERT_TRUE(w.ok()) << w.failure();
  EXPECT_EQ(w.watch().folders(), std::vector<std::string>{under(t, "home/inside")});
  write_file(t / "home/beside", "x");
  write_file(t / "other/x", "x");
  write_file(t / "home/inside/in", "x");
  EXPECT_TRUE(w.see(FileEventKind::closed_written, under(t, "home/inside/in"))) << w.told();
  w.drain();
  EXPECT_FALSE(w.saw_path(under(t, "home/beside"))) << w.told();
  EXPECT_FALSE(w.saw_path(under(t, "other/x"))) << w.told();
  EXPECT_TRUE(w.see([&](const FileEvent& e) {
    return e.kind == FileEventKind::problem && e.path == under(t, "other");
  })) << w.told();
}

TEST(FolderWatch, AWaitEndsAtTheStop) {
  TempFolder t;
  Watched w({t.path().string()}, within(t));
  ASSERT_TRUE(w.ok()) << w.failure();
  std::stop_source stop;
  std::jthread reader([&] {
    while (!stop.stop_requested()) (void)w.watch().wait(stop.get_token(), milliseconds(-1));
  });
  std::this_thread::sleep_for(milliseconds(20));
  stop.request_stop();
  w.watch().wake();
  reader.join();  // a wait without a limit ended
}

#ifndef _WIN32
// Below: fanotify. Every mark is on a tmpfs of the test's own, in its own mount namespace, and
// the scope names it alone.

// Skips where the kernel or the rights give no fanotify group; any other failure fails.
#define SKIP_WITHOUT_FANOTIFY(watch)                                       \
  if (!(watch).ok() && (watch).failure().find("fanotify_init") == 0) {     \
    GTEST_SKIP() << "no fanotify for this process: " << (watch).failure(); \
  }                                                                        \
  ASSERT_TRUE((watch).ok()) << (watch).failure()

class MountWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mount_.ok()) GTEST_SKIP() << "no tmpfs in a private mount namespace: " << mount_.why_not();
    env_.set("QORVA_WATCH_SCOPE", mount_.path());
    fs::create_directories(mount_ / "in");
    fs::create_directories(mount_ / "out");
  }
  // A copy of a small program on the tmpfs.
  std::string program(const std::string& name) {
    const std::string path = mount_ / ("in/" + name);
    fs::copy_file("/bin/true", path);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return path;
  }

  testing::PrivateMount mount_;
  ScopedEnv env_;
};

TEST(FileSystems, NetworkFuseAndPseudoOnesAreLeftOut) {
  for (const char* out : {"nfs", "nfs4", "cifs", "smb3", "fuse", "fuse.sshfs", "9p", "proc",
                          "sysfs", "cgroup2", "devpts"}) {
    EXPECT_TRUE(left_out_file_system(out)) << out;
  }
  for (const char* in : {"ext4", "xfs", "btrfs", "tmpfs", "vfat", "overlay", "fuseblk2"}) {
    EXPECT_FALSE(left_out_file_system(in)) << in;
  }
}

TEST_F(MountWatch, WrittenMovedInAndCreatedByTheirNames) {
  Watched w(watch_mounts({mount_ / "in"}));
  SKIP_WITHOUT_FANOTIFY(w);
  EXPECT_EQ(w.watch().folders(), std::vector<std::string>{mount_ / "in"});
  write_file(mount_ / "in/new.exe", "MZ");
  EXPECT_TRUE(w.see(FileEventKind::closed_written, mount_ / "in/new.exe")) << w.told();
  EXPECT_TRUE(w.see(FileEventKind::created, mount_ / "in/new.exe")) << w.told();
  write_file(mount_ / "out/dropped.exe", "MZ");
  fs::rename(mount_ / "out/dropped.exe", mount_ / "in/moved.exe");
  EXPECT_TRUE(w.see(FileEventKind::moved_in, mount_ / "in/moved.exe")) << w.told();
  const std::string odd = mount_ / "in/a\xff\x01 b\nc";
  write_file(odd, "x");
  EXPECT_TRUE(w.see(FileEventKind::closed_written, odd)) << w.told();
  // A folder past what the kernel names in one piece.
  const size_t depth = testing::deep_tree_depth();
  testing::DeepTree deep(mount_ / "in", depth);
  ASSERT_TRUE(deep.made());
  const std::string far = deep.write(depth, "far.exe", "MZ");
  ASSERT_GT(far.size(), 4096u);
  EXPECT_TRUE(w.see(FileEventKind::closed_written, far)) << w.told().substr(0, 2000);
  w.drain();
  EXPECT_FALSE(w.saw_path(mount_ / "out/dropped.exe")) << w.told().substr(0, 2000);
  EXPECT_EQ(w.count(FileEventKind::problem), 0u) << w.told().substr(0, 2000);
  for (const FileEvent& e : w.drain()) EXPECT_GT(e.pid, 0) << e.path.substr(0, 200);
}

TEST(MountScope, AMountOutsideTheScopeIsNotMarked) {
  TempFolder t;
  ScopedEnv env("QORVA_WATCH_SCOPE", t.path().string());
  Watched w(watch_mounts({t.path().string()}));
  SKIP_WITHOUT_FANOTIFY(w);
  // The temporary folder is on a mount of the machine's, which holds more than the scope.
  EXPECT_TRUE(w.see([](const FileEvent& e) {
    return e.kind == FileEventKind::problem &&
           e.problem.find("is not inside QORVA_WATCH_SCOPE") != std::string::npos;
  })) << w.told();
  write_file(t / "a", "x");
  w.drain();
  EXPECT_FALSE(w.saw_path(t / "a")) << w.told();
}

// A mount table that names a plain folder inside the scope as a mount: the folder is no mount's
// root, and a mark there would land on the machine's mount that holds it.
TEST(MountScope, AFolderTheTableCallsAMountIsNotMarked) {
  TempFolder t;
  fs::create_directories(t.path() / "fake");
  const std::string table = write_file(
      t / "mountinfo", "36 35 98:0 / " + t / "fake" + " rw,noatime master:1 - ext4 /dev/x rw\n");
  ScopedEnv env("QORVA_WATCH_SCOPE", t / "fake");
  env.set("QORVA_MOUNTINFO", table);
  for (auto make : {&watch_mounts, &watch_execs}) {
    Watched w(make({t / "fake"}, WatchOptions{}));
    SKIP_WITHOUT_FANOTIFY(w);
    EXPECT_TRUE(w.see([&](const FileEvent& e) {
      return e.kind == FileEventKind::problem && e.path == t / "fake" &&
             e.problem.find("is not the root of a mount") != std::string::npos;
    })) << w.told();
    write_file(t / "fake/a", "x");
    w.drain();
    EXPECT_FALSE(w.saw_path(t / "fake/a")) << w.told();
  }
}

// Runs a program in a child and waits for it (ended if it hangs): 0 when it ran and exited 0,
// the exec's errno when it could not start, -1 for anything else.
int exec_result(const std::string& program,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(errno == EPERM ? 100 : 101);
  }
  if (pid < 0) return -1;
  int status = 0;
  const bool ended =
      testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (!WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == 100) return EPERM;
  return WEXITSTATUS(status) == 0 ? 0 : -1;
}

TEST_F(MountWatch, AnExecDeniedAndOneAllowed) {
  const std::string bad = program("bad");
  const std::string good = program("good");
  Watched w(watch_execs({mount_ / "in"}));
  SKIP_WITHOUT_FANOTIFY(w);
  struct Asked {
    std::string path;
    FileIdentity identity;
    int pid;
    bool first_answer, second_answer;
  };
  std::mutex mutex;
  std::vector<Asked> asked;
  std::stop_source stop;
  std::jthread answering([&] {
    while (!stop.stop_requested()) {
      for (FileEvent& e : w.watch().wait(stop.get_token(), milliseconds(-1))) {
        if (e.kind != FileEventKind::exec_permission) continue;
        const bool deny = file_name_of(e.path) == "bad";
        const bool first = deny ? e.request->deny() : e.request->allow();
        const bool second = e.request->allow();
        std::lock_guard lock(mutex);
        asked.push_back({e.path, e.request->file().identity(), e.pid, first, second});
      }
    }
  });
  EXPECT_EQ(exec_result(bad), EPERM);
  EXPECT_EQ(exec_result(good), 0);
  stop.request_stop();
  w.watch().wake();
  answering.join();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path, bad);
  EXPECT_EQ(asked[1].path, good);
  // The file handed over is the one the kernel runs.
  EXPECT_EQ(asked[0].identity, must(RegularFile::open(bad)).identity());
  for (const Asked& a : asked) {
    EXPECT_GT(a.pid, 0);
    EXPECT_TRUE(a.first_answer);
    EXPECT_FALSE(a.second_answer);  // answered once only
  }
}

TEST_F(MountWatch, ClosingAllowsEveryRequestStillPending) {
  const std::string held = program("held");
  const std::string queued = program("queued");
  auto made = watch_execs({mount_ / "in"});
  if (!made.ok() && made.error().message().find("fanotify_init") == 0) {
    GTEST_SKIP() << "no fanotify for this process: " << made.error().message();
  }
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::unique_ptr<FileWatch> watch = std::move(made).value();
  std::shared_ptr<ExecRequest> request;
  std::future<int> first = std::async(std::launch::async, [&] { return exec_result(held); });
  std::stop_source never;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!request && std::chrono::steady_clock::now() < end) {
    for (FileEvent& e : watch->wait(never.get_token(), milliseconds(100))) {
      if (e.kind == FileEventKind::exec_permission) request = e.request;
    }
  }
  ASSERT_TRUE(request) << "no request came";
  EXPECT_FALSE(request->answered());
  // One more, left in the kernel's queue unread.
  std::future<int> second = std::async(std::launch::async, [&] { return exec_result(queued); });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(first.wait_for(milliseconds(0)), std::future_status::timeout);
  watch.reset();
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
  EXPECT_TRUE(request->answered());
  EXPECT_FALSE(request->deny());
}
#endif

}  // namespace
}  // namespace qorva
