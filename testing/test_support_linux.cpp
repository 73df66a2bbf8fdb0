/*
 * Supplies the Linux side of the test helpers: temporary trees, environment changes, child
 * processes, a privately mounted tmpfs and folder chains too deep for one path. Objects take hold
 * of a resource in the constructor and undo it in the destructor, so scope order decides the order
 * of cleanup. Work that needs an unprivileged user forks, gives up root in the child and reports
 * back through an exit status or a pipe, which leaves the test process with its own rights. Deep
 * chains are walked from one open folder descriptor to the next.
 */
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "platform/folder.h"
#include "platform/linux/exec_texts.h"
#include "testing/test_support.h"

extern char** environ;

namespace qorva::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& prefix, const std::string& base) {
  std::string root = base;
  if (root.empty()) {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would start at the root folder.
    root = env && *env ? env : "/tmp";
  }
  std::string pattern = root + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the final name over the six X's in place, so path_ is taken from pattern only
  // afterwards. It makes the folder with mode 0700; the chmod to 0755 lets a child running as
  // another user enter it.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed under " + root);
  path_ = pattern;
  ::chmod(pattern.c_str(), 0755);
}

TempFolder::~TempFolder() {
  remove_tree(path_.string());
}

// lstat looks at the entry itself, so a link whose target is gone still exists.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_folder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives names in no set order; sorting lets a test compare the list directly. A folder
  // that cannot be opened gives the same empty list as an empty one.
  std::sort(names.begin(), names.end());
  return names;
}

void make_folders(const std::string& path) {
  // Starts at 1 so that a leading slash makes no empty prefix: "/a/b" makes "/a", then "/a/b". The
  // result of mkdir is ignored, since the upper folders usually exist already.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') ::mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

// Two passes: entries cannot be removed from a folder without write permission, so the first pass
// adds the owner's bits and the second, depth first, removes. FTW_PHYS keeps both from following
// links, so a link's target outside the tree is left alone.
void remove_tree(const std::string& path) {
  if (path.empty()) return;
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        // The mask drops the file type bits from st_mode: a folder of mode 0555 becomes 0755.
        if (type == FTW_D) ::chmod(p, (st->st_mode & 07777) | S_IRWXU);
        return 0;
      },
      16, FTW_PHYS);
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        // FTW_DP marks a folder whose content has been visited, so it should be empty by now.
        if (type == FTW_DP) {
          ::rmdir(p);
        } else {
          ::unlink(p);
        }
        return 0;
      },
      16, FTW_PHYS | FTW_DEPTH);
}

void ScopedEnv::set(const char* name, const std::optional<std::string>& value) {
  // Only the first change of a name records its old value; a second set would otherwise save the
  // test's own value as the one to restore. nullopt records that the variable was unset, which
  // differs from empty.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

bool can_drop_privileges() {
  return ::geteuid() == 0;
}

std::string cannot_drop_reason() {
  return can_drop_privileges() ? "" : "needs root to drop to an unprivileged user";
}

bool drop_to_nobody() {
  // The order matters: changing groups needs root, and setuid gives root up for good, so it comes
  // last.
  return ::setgroups(0, nullptr) == 0 && ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0;
}

void give_to_nobody(const std::string& path) {
  if (::chown(path.c_str(), NOBODY, NOBODY) != 0) {
    throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
  }
}

// Runs body in a forked child as the unprivileged user and turns the child's exit status into a
// result of the calling test. Changes that body makes to variables stay in the child; the parent
// sees only the status and the printed text.
void run_unprivileged(const std::function<void()>& body) {
  ASSERT_TRUE(can_drop_privileges());
  // Text still buffered at the fork would be in both processes and be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit status: 0 when all went well, 1 when body recorded a failure, 3 when the drop failed.
    int code = 0;
    if (!drop_to_nobody()) {
      code = 3;
    } else {
      // Only the child's own results count: the parent may have failed before the fork.
      ::testing::TestPartResultArray results;
      {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // An exception must not leave this block, or the child would unwind into the test runner
        // it was copied from.
        try {
          body();
        } catch (const std::exception& e) {
          ADD_FAILURE() << "exception: " << e.what();
        } catch (...) {
          ADD_FAILURE() << "unknown exception";
        }
      }
      for (int i = 0; i < results.size(); ++i) {
        const auto& r = results.GetTestPartResult(i);
        // The reporter above kept these results from the usual output, so they are printed here.
        std::printf("%s:%d: unprivileged child: %s\n", r.file_name() ? r.file_name() : "?",
                    r.line_number(), r.message());
        if (r.failed()) code = 1;
      }
    }
    // _exit skips the flushing of stdio, and also the exit handlers and static destructors copied
    // from the parent.
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged child failed (see its output above)";
}

// Lets work fill a buffer of size bytes in an unprivileged child and sends the raw bytes back
// through a pipe. The result must therefore mean the same in another process: no pointers to
// memory made by work. False stands for every failure, with no telling which.
bool _result_as_nobody(const std::function<void(void*)>& work, void* out, size_t size) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (child == 0) {
    ::close(fds[0]);
    if (!drop_to_nobody()) ::_exit(3);
    std::vector<char> result(size);
    try {
      work(result.data());
    } catch (...) {
      ::_exit(5);
    }
    const bool sent = ::write(fds[1], result.data(), size) == static_cast<ssize_t>(size);
    ::_exit(sent ? 0 : 4);
  }
  ::close(fds[1]);
  // The read comes before the wait. The parent's write end is closed by now, so a child that ends
  // early gives end of file here instead of a hang.
  const bool got = ::read(fds[0], out, size) == static_cast<ssize_t>(size);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ProgramResult run_program(const ProgramRun& run, std::chrono::milliseconds timeout) {
  // Everything the child needs is built before the fork: after it only exec-safe calls run.
  std::vector<std::string> env_text = environment_with(run.env);
  std::vector<char*> envp = exec_pointers(env_text);
  // The program is also its own argv[0]. execve does not search PATH, so it has to be given as a
  // path.
  std::vector<std::string> arg_text{run.program};
  arg_text.insert(arg_text.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv = exec_pointers(arg_text);

  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    for (const auto& [path, fd] : {std::pair{&run.out_file, 1}, std::pair{&run.err_file, 2}}) {
      if (path->empty()) continue;
      // Opened before the drop, with the caller's rights, so the file may lie where the
      // unprivileged user cannot write. The copy made by dup2 does not carry O_CLOEXEC and so
      // outlives execve.
      const int to = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (to < 0 || ::dup2(to, fd) < 0) ::_exit(125);
    }
    if (run.as_nobody && !drop_to_nobody()) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  // The child is polled without blocking, so that the timeout can end the wait; the call that
  // reaps it also fills status.
  const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                timeout, std::chrono::milliseconds(10));
  if (!ended) {
    ::kill(child, SIGKILL);  // our own child only
    ::waitpid(child, &status, 0);
    return {};
  }
  // -1 stands for a child ended by a signal, which no exit status between 0 and 255 can be
  // mistaken for.
  return {true, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& working_folder) {
  std::vector<std::string> text{program};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Declared out here because the file action stores only the descriptor's number: the folder has
  // to stay open until posix_spawn has run.
  Folder start;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!working_folder.empty()) {
    start = Folder::open(working_folder);
    if (!start.is_open() ||
        ::posix_spawn_file_actions_addfchdir_np(&actions, static_cast<int>(start.native())) != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      return;
    }
  }
  pid_t pid = -1;
  // The folder change happens before the program is executed, so a relative program path is looked
  // up from working_folder. pid_ is set only on success, which wait and the destructor rely on.
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
    pid_ = pid;
  ::posix_spawn_file_actions_destroy(&actions);
}

PrivateMount::PrivateMount(size_t bytes, const std::string& prefix) : tmp_(prefix) {
  // Done once per process: the first result, good or bad, is kept and serves every later object.
  static const std::string unshared = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // A new mount namespace can still pass mounts on to the one it was copied from; marking the
    // whole tree private stops that.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("private mounts: ") + std::strerror(errno);
    }
    return std::string();
  }();
  if (!unshared.empty()) {
    why_not_ = unshared;
    return;
  }
  make_folders(path());
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_not_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

PrivateMount::~PrivateMount() {
  // Detaching works even while files in the mount are open. This body runs before tmp_ is
  // destroyed, so the folder is removed only after the unmount.
  if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

// Grows the file to size once, at the first open after construction. The watch is in place before
// the constructor returns, so an open that comes before the thread polls is queued, not lost.
GrowOnOpen::GrowOnOpen(const std::string& path, uint64_t size) {
  watch_ = ::inotify_init1(IN_CLOEXEC);
  if (watch_ < 0 || ::inotify_add_watch(watch_, path.c_str(), IN_OPEN) < 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot watch " + path);
  }
  thread_ = std::thread([this, path, size] {
    pollfd p[2] = {{watch_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // The open event is tested on its own, so an open that arrived together with the stop still
    // grows the file.
    if (::poll(p, 2, -1) > 0 && (p[0].revents & POLLIN) &&
        ::truncate(path.c_str(), static_cast<off_t>(size)) == 0) {
      grown_ = true;
    }
  });
}

GrowOnOpen::~GrowOnOpen() {
  if (::write(stop_[1], "x", 1) < 0) {
    // the watch thread ends with the pipe's close below all the same
  }
  ::close(stop_[1]);
  // The thread polls watch_ and stop_[0], so both are closed only after the join.
  if (thread_.joinable()) thread_.join();
  ::close(stop_[0]);
  ::close(watch_);
}

bool GrowOnOpen::wait(std::chrono::milliseconds limit) {
  return eventually([this] { return grown_.load(); }, limit);
}

bool make_fifo(const std::string& path) {
  return ::mkfifo(path.c_str(), 0600) == 0;
}

bool make_link(const std::string& target, const std::string& link, bool folder, bool) {
  std::error_code ec;
  if (folder) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  return !ec;
}

// Goes down by descriptor because the whole path can exceed the system's limit: 3000 levels add
// 6000 characters, over the 4096 of PATH_MAX. An existing "d" or any failed step leaves made_
// unset.
DeepTree::DeepTree(const std::string& base, size_t depth) : base_(base), depth_(depth) {
  Folder at = Folder::open(base);
  for (size_t level = 0; level < depth && at.is_open(); ++level) {
    const int fd = static_cast<int>(at.native());
    if (::mkdirat(fd, "d", 0755) != 0) return;
    at = at.open_child("d");
  }
  made_ = at.is_open();
}

DeepTree::~DeepTree() {
  Folder at = Folder::open(deepest());
  for (size_t level = depth_; level > 0 && at.is_open(); --level) {
    const int fd = static_cast<int>(at.native());
    // closedir closes the descriptor it was given, so it gets a duplicate. Both share one read
    // position, hence the rewind.
    if (DIR* dir = ::fdopendir(::dup(fd))) {
      ::rewinddir(dir);
      // Names are collected first, so that no entry is deleted while the folder is being read.
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
      ::closedir(dir);
      for (const std::string& name : names) {
        if (name == "." || name == ".." || name == "d") continue;
        if (::unlinkat(fd, name.c_str(), 0) != 0) {
          // A folder of the test's ("e/f.exe"): its files, then itself.
          Folder inner = at.open_child(name);
          if (DIR* in = inner.is_open() ? ::fdopendir(::dup(static_cast<int>(inner.native())))
                                        : nullptr) {
            while (const dirent* e = ::readdir(in))
              ::unlinkat(static_cast<int>(inner.native()), e->d_name, 0);
            ::closedir(in);
          }
          ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        }
      }
    }
    // The parent is opened before "d" is removed, as the way up starts from inside "d". The loop
    // ends at the base, which stays.
    Folder up = at.open_parent();
    if (!up.is_open()) return;
    ::unlinkat(static_cast<int>(up.native()), "d", AT_REMOVEDIR);
    at = std::move(up);
  }
}

std::string DeepTree::path(size_t level) const {
  std::string path = base_;
  path.reserve(base_.size() + 2 * level);
  for (size_t i = 0; i < level; ++i) path += "/d";
  return path;
}

// Writes one file at the given level and returns its path, or an empty string on failure. The name
// may hold one folder: "e/f.exe" makes "e" if needed, then "f.exe" in it.
std::string DeepTree::write(size_t level, const std::string& name, const std::string& bytes,
                            bool executable) {
  Folder at = Folder::open(path(level));
  std::string file = name;
  const size_t slash = name.find('/');
  if (slash != std::string::npos) {
    const std::string folder = name.substr(0, slash);
    ::mkdirat(static_cast<int>(at.native()), folder.c_str(), 0755);
    at = at.open_child(folder);
    file = name.substr(slash + 1);
  }
  if (!at.is_open()) return {};
  const int fd = ::openat(static_cast<int>(at.native()), file.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd < 0) return {};
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return whole ? path(level) + "/" + name : std::string();
}

ChildProcess::~ChildProcess() {
  // Once the child has been reaped its pid may belong to another process, so a known status
  // forbids the kill.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);  // our own child, not yet reaped
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || status_) return status_;
  int status = 0;
  if (eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit,
                 std::chrono::milliseconds(1))) {
    // A signal is told as a shell tells it: SIGKILL, number 9, gives 137. A status, once known, is
    // returned by later calls without waiting again.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

// Keeps a child alive that has the file mapped and its pages read in. The constructor returns only
// after the child's one byte arrives, so a measurement made afterwards sees the pages.
ResidentChild::ResidentChild(const std::string& file, size_t bytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int ready[2];
  if (fd < 0) return;
  if (::pipe(ready) != 0) {
    ::close(fd);
    return;
  }
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) ::_exit(1);
    volatile char sum = 0;
    // One read in every 4096 bytes brings in each page: 8193 bytes are touched at 0, 4096 and
    // 8192. The volatile sum keeps the reads from being optimised away.
    for (size_t i = 0; i < bytes; i += 4096) sum = sum + static_cast<const char*>(p)[i];
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(fd);
  ::close(ready[1]);
  char c = 0;
  // A child that could not map ends without a word; it is reaped here.
  if (pid_ > 0 && ::read(ready[0], &c, 1) != 1) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ::close(ready[0]);
}

ResidentChild::~ResidentChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);  // our own child only
    ::waitpid(pid_, nullptr, 0);
  }
}

long resident_kb(ProcessId pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // In "RssFile:  1234 kB" the number starts after eight characters; stol skips the blanks
    // before it and stops at the unit.
    if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

bool under_wine() {
  return false;
}

std::string wine_unix_path(const std::string&) {
  return {};
}

void remove_link(const std::string& link) {
  ::unlink(link.c_str());
}

SleepingProgram sleeping_program() {
  // sleep counts in seconds, so a child that nobody kills ends after half a minute.
  return {"/bin/sleep", "", {"30"}};
}

}  // namespace qorva::testing
