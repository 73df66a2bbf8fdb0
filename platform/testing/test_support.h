#pragma once
// Helpers the tests of every folder share: a temporary folder, small files, captured log
// lines, scoped environment variables, waiting with a limit, work done by the unprivileged
// user in a forked child, programs run whole, and a child holding pages resident.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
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

namespace qorva::testing {

// A folder made for one test under TMPDIR (or `base`), removed with everything in it at the
// end. Open to every user to pass through, so an unprivileged child can reach its files.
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
// Removes a tree, giving folders a test made read-only their write bit back first.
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
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, const std::optional<std::string>& value) { set(name, value); }
  // A null text would build a string from null: unset with std::nullopt instead.
  ScopedEnv(const char* name, std::nullptr_t) = delete;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Unsets the variable when value is empty.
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

// The uid and gid an unprivileged child drops to.
inline constexpr uid_t NOBODY = 65534;
// True when this process can drop to NOBODY (it runs as root).
bool can_drop_privileges();
// Drops every group and becomes NOBODY; false when any step fails. For a forked child only.
bool drop_to_nobody();
// Hands a path to NOBODY. Throws when it cannot.
void give_to_nobody(const std::string& path);
// Runs body in a forked child that dropped to NOBODY; the child's test failures (printed on
// its output) fail the calling test.
void run_unprivileged(const std::function<void()>& body);

// Runs work in a forked child that dropped to NOBODY and hands its result back; empty when the
// child could not drop, failed or ended early.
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
struct ProgramRun {
  std::string program;
  std::vector<std::string> args;                          // after the program path
  std::map<std::string, std::optional<std::string>> env;  // set, or unset when absent
  bool as_nobody = false;
  std::string out_file, err_file;  // where standard output and error go, when named
};

struct ProgramResult {
  bool exited = false;  // false: it did not start, or did not end in time and was killed
  int status = -1;      // its exit code; -1 when a signal ended it
};

ProgramResult run_program(const ProgramRun& run,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A child of the test that maps a file's first `bytes` privately and keeps them resident until
// the object goes, when it is ended and reaped. pid() is -1 when it could not start.
class ResidentChild {
 public:
  ResidentChild(const std::string& file, size_t bytes);
  ~ResidentChild();
  ResidentChild(const ResidentChild&) = delete;
  ResidentChild& operator=(const ResidentChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A process's resident file-backed pages in KiB (RssFile), -1 when it cannot be read.
long rss_file_kb(pid_t pid);

}  // namespace qorva::testing
