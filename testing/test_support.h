#pragma once
// Helpers the tests of every folder share: a temporary folder, small files, captured log
// lines, scoped environment variables, waiting with a limit, work done by the unprivileged
// user in a forked child, programs run whole, and a child holding pages resident.
#ifndef _WIN32
#include <sys/types.h>
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/log.h"
#include "platform/result.h"

namespace qorva::testing {

// What a step of a test's own setup must give: the value, or an exception with the error's
// message, which fails the test there.
void must(const Result<>& result);
template <typename T>
T must(Result<T> result) {
  if (!result.ok()) must(Result<>(result.error()));
  return std::move(result).value();
}

// A process id as the system gives it (pid_t on Linux, a DWORD that fits on Windows).
using ProcessId = int;

// A folder made for one test under the temporary folder (TMPDIR on Linux, the one
// GetTempPathW gives on Windows) or under `base`, removed with everything in it at the end.
// On Linux open to every user to pass through, so an unprivileged child can reach its files.
class TempFolder {
 public:
  // Throws std::runtime_error when the folder cannot be made.
  explicit TempFolder(const std::string& prefix = "qorva", const std::string& base = "");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string operator/(const std::string& name) const { return file(name); }

 private:
  std::filesystem::path path_;
};

// Writes the bytes, making missing parent folders; returns the path. Throws when it cannot.
std::string write_file(const std::filesystem::path& path, const std::string& bytes);
// The whole file. Throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// True when anything (a dangling link too) stands at the path.
bool exists(const std::string& path);
// Names in a folder, sorted, without "." and ".."; empty when it cannot be read.
std::vector<std::string> list_folder(const std::string& path);
void make_folders(const std::string& path);
// Removes a tree, giving folders a test made read-only their write bit back first. A link (a
// symbolic link, a junction) is removed itself, never followed.
void remove_tree(const std::string& path);

// Captures every log line while alive, then puts the previous sink back.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines so far, which are then forgotten.
  std::vector<std::string> take();
  bool contains(const std::string& line) const;
  size_t count(const std::string& line) const;
  // Lines that begin with the prefix.
  std::vector<std::string> starting_with(const std::string& prefix) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

// Sets or unsets environment variables for a scope; each gets its first value back at the end.
// On Windows both the C runtime's copy (getenv) and the system's (GetEnvironmentVariableW,
// children) change; the C runtime cannot hold an empty value, so an empty one reaches the
// system alone and getenv sees the variable unset.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, const std::optional<std::string>& value) { set(name, value); }
  // A null text would build a string from null: unset with std::nullopt instead.
  ScopedEnv(const char* name, std::nullptr_t) = delete;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Unsets the variable when value is std::nullopt.
  void set(const char* name, const std::optional<std::string>& value);
  void set(const char* name, std::nullptr_t) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Polls until `done` holds or the limit passes; the last look decides.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// The whole file once it stands and opens for reading, polled up to the limit; empty when it
// never does. For a file another program renames into place: on Windows the mover still holds
// the new name open for a moment after it appears, and an open then fails with a sharing
// violation.
std::optional<std::string> read_file_when_ready(
    const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The uid and gid an unprivileged child drops to. Windows has no such user to become: there
// can_drop_privileges() is false, and tests of unprivileged work skip through
// QORVA_SKIP_UNLESS_CAN_DROP_PRIVILEGES().
#ifdef _WIN32
using UserId = unsigned;
#else
using UserId = uid_t;
#endif
inline constexpr UserId NOBODY = 65534;
// True when this process can drop to NOBODY (it runs as root on Linux; never on Windows).
bool can_drop_privileges();
// Why this process cannot drop to NOBODY; empty when it can.
std::string cannot_drop_reason();
// Drops every group and becomes NOBODY; false when any step fails. For a forked child only.
bool drop_to_nobody();
// Hands a path to NOBODY. Throws when it cannot (always on Windows).
void give_to_nobody(const std::string& path);
// Runs body in a forked child that dropped to NOBODY; the child's test failures (printed on
// its output) fail the calling test.
void run_unprivileged(const std::function<void()>& body);

// Runs work in a forked child that dropped to NOBODY and hands its result back; empty when the
// child could not drop, failed or ended early (always on Windows).
bool _result_as_nobody(const std::function<void(void*)>& work, void* out, size_t size);
template <typename T>
std::optional<T> result_as_nobody(const std::function<T()>& work) {
  static_assert(std::is_trivially_copyable_v<T>, "the result crosses a pipe as bytes");
  T value{};
  if (!_result_as_nobody(
          [&work](void* out) {
            const T got = work();
            std::memcpy(out, &got, sizeof got);
          },
          &value, sizeof value)) {
    return std::nullopt;
  }
  return value;
}

// A program run whole as a child of the test, with an environment of the test's making.
// On Windows the arguments are quoted for the child's command line as the C runtime splits it,
// and variable names match whatever their case.
struct ProgramRun {
  std::string program;
  std::vector<std::string> args;                          // after the program path
  std::map<std::string, std::optional<std::string>> env;  // set, or unset when absent
  bool as_nobody = false;                                 // on Windows such a run does not start
  std::string out_file, err_file;  // where standard output and error go, when named
};

struct ProgramResult {
  bool exited = false;  // false: it did not start, or did not end in time and was killed
  int status = -1;      // its exit code; -1 when a signal (on Windows an exception) ended it
};

ProgramResult run_program(const ProgramRun& run,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// True in a Windows program that runs under Wine, which differs from Windows in places a test
// allows for; false elsewhere.
bool under_wine();
// Wine's Unix path for a Windows path, for the Linux programs a test starts under Wine; empty
// where there is none (on Linux, and on Windows proper).
std::string wine_unix_path(const std::string& path);

#ifdef _WIN32
// Runs a Linux program under Wine (the line split by Windows quoting rules) and waits a while
// for it; false where it cannot start (Windows proper). Wine cannot wait on a Linux child:
// whoever asks polls for what the program makes.
bool run_unix_command(const std::string& command_line);
#endif

// A symbolic link at `link` to `target` (a folder's when `folder`). On Windows
// CreateSymbolicLinkW where the system makes one; Wine 8 answers that call with success and
// makes nothing, but shows a Linux symbolic link (to a folder as a folder reparse point), so
// there one is made by Linux's ln, which Wine starts as it would a Windows program. False when
// neither can be had. Wine shows a Linux link to a file as that file itself: with
// `shown_as_link` such a link, which no call tells apart, is removed again and false returned.
bool make_link(const std::string& target, const std::string& link, bool folder = false,
               bool shown_as_link = true);
// Removes such a link as itself (Wine would delete what a Linux link points to instead).
void remove_link(const std::string& link);

#ifndef _WIN32
// A FIFO at `path` (mode 0600); false when it cannot be made.
bool make_fifo(const std::string& path);
#endif

// The test's helper program on Windows (qorva-test-child.exe beside the test executable),
// which stands in for the shell there: "exit N", "sleep MS", "echo TEXT..." (each text a line
// on standard output), "warn TEXT..." (the same on standard error), "env NAME..." (each value
// or "<unset>", one a line), "hold FILE BYTES" (what ResidentChild runs), "desktop" (holds the
// Wine prefix's desktop for a test run: scripts/wine-env.sh), and with no arguments what the
// launcher's tests start (see its source).
std::string child_program();

// A program that sleeps for about 30 s, to be copied under a name of the test's and started:
// /bin/sleep on Linux, the helper program on Windows.
struct SleepingProgram {
  std::string path;
  std::string extension;  // what a copy's name ends in: ".exe" on Windows
  std::vector<std::string> args;
};
SleepingProgram sleeping_program();

// A program started as a child of the test (with the test's environment) and not waited for;
// ended, it alone, and reaped when the object goes, unless it ended before. `working_folder`,
// when given, is where it starts, however long its path (Linux; a relative program path is
// taken from there).
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
               const std::string& working_folder = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // -1 when it could not start.
  ProcessId pid() const { return pid_; }
  // Waits up to the limit for it to end: its exit code (128 + the signal when a signal ended
  // it on Linux), absent while it still runs. Once ended it stays ended.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  ProcessId pid_ = -1;
  std::optional<int> status_;
#ifdef _WIN32
  void* process_ = nullptr;
#endif
};

// A child of the test that maps a file's first `bytes` privately and keeps them resident until
// the object goes, when it is ended and reaped. pid() is -1 when it could not start.
class ResidentChild {
 public:
  ResidentChild(const std::string& file, size_t bytes);
  ~ResidentChild();
  ResidentChild(const ResidentChild&) = delete;
  ResidentChild& operator=(const ResidentChild&) = delete;
  ProcessId pid() const { return pid_; }

 private:
  ProcessId pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // the child's handle: the id alone could name another process
#endif
};

// The pages of a process that a trim may take from it, in KiB: its resident file-backed pages
// (RssFile) on Linux, its working set on Windows. -1 when they cannot be read.
long resident_kb(ProcessId pid);
// The former name of resident_kb, kept while callers move over.
inline long rss_file_kb(ProcessId pid) {
  return resident_kb(pid);
}

}  // namespace qorva::testing

namespace qorva::testing {

// How deep the tests' deep trees go: 2,100 folders, paths far past 4,096 bytes. Under Wine,
// whose every open below a folder resolves the whole Unix path again (a tree costs the square
// of its depth, a minute for 1,000 folders), 200: paths past MAX_PATH all the same.
size_t deep_tree_depth();

// A chain of `depth` folders, each named "d", below `base`, made one level at a time from the
// one above, so the path of the deepest may be far longer than the system takes at once (a
// TempFolder could not remove it); removed, deepest first, when the object goes.
class DeepTree {
 public:
  DeepTree(const std::string& base, size_t depth);
  ~DeepTree();
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

  // False when the system could not make it whole (why: what the test says when it skips).
  bool made() const { return made_; }
  // The path of the folder at `level` (0 is `base`), with the system's separator.
  std::string path(size_t level) const;
  std::string deepest() const { return path(depth_); }
  // Writes a file at a level (its name may begin with one folder: "e/f.exe"); its path, or
  // empty when it could not be written.
  std::string write(size_t level, const std::string& name, const std::string& bytes,
                    bool executable = false);

 private:
  std::string base_;
  size_t depth_;
  bool made_ = false;
};

#ifndef _WIN32
// A tmpfs of the test's own, mounted on a folder of its own temporary folder in a mount
// namespace this test process makes its own (once, on the calling thread, with every mount
// private): nothing outside the test sees it, and marks or fills on it touch no one else's
// mount. Where that is not permitted ok() is false and why_not() says why (a test skips).
class PrivateMount {
 public:
  explicit PrivateMount(size_t bytes = size_t{64} << 20, const std::string& prefix = "qorva-fs");
  ~PrivateMount();
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // The mount point.
  std::string path() const { return (tmp_.path() / "fs").string(); }
  std::string operator/(const std::string& name) const { return path() + "/" + name; }

 private:
  TempFolder tmp_;
  bool mounted_ = false;
  std::string why_not_;
};

// Grows a file to `size` the moment it is next opened (an inotify watch on its opens, from a
// thread of its own): a file that changes under whoever opened it.
class GrowOnOpen {
 public:
  GrowOnOpen(const std::string& path, uint64_t size);
  ~GrowOnOpen();
  GrowOnOpen(const GrowOnOpen&) = delete;
  GrowOnOpen& operator=(const GrowOnOpen&) = delete;
  // Waits until the file was grown (true) or the limit passed.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  int watch_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> grown_{false};
  std::thread thread_;
};
#endif

}  // namespace qorva::testing

// Skips the calling test, with the reason, when this process cannot drop to NOBODY.
#define QORVA_SKIP_UNLESS_CAN_DROP_PRIVILEGES()               \
  do {                                                        \
    if (!::qorva::testing::can_drop_privileges())             \
      GTEST_SKIP() << ::qorva::testing::cannot_drop_reason(); \
  } while (false)
