#pragma once
// Helpers for the quarantine tests: temporary trees, captured log lines, a recording page.
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/page_channel.h"

namespace qorva::testing {

// A folder made for one test and removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> list_folder(const std::string& path);
void make_folders(const std::string& path);
void remove_tree(const std::string& path);

// Captures every log line while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  // Lines that begin with the prefix.
  std::vector<std::string> starting_with(const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

struct PageCall {
  std::string function;
  PageArgs args;
  std::string script;  // what the page would run
};

class RecordingPage : public PageChannel {
 public:
  enum class Mode { RECORD, NO_WINDOW, FAIL, THROW };
  explicit RecordingPage(Mode mode = Mode::RECORD) : mode_(mode) {}
  bool call(std::string_view function, const PageArgs& args,
            std::string* error = nullptr) override;
  std::vector<PageCall> calls() const;
  size_t attempts() const;

 private:
  Mode mode_;
  mutable std::mutex mutex_;
  std::vector<PageCall> calls_;
  size_t attempts_ = 0;
};

// The uid an unprivileged child drops to.
inline constexpr uid_t NOBODY = 65534;
// True when this process can drop to NOBODY (it runs as root).
bool can_drop_privileges();
// Runs body in a forked child that has dropped to NOBODY; the child's test failures (reported
// on its output) fail the calling test.
void run_unprivileged(const std::function<void()>& body);
// Hands a path to NOBODY.
void give_to_nobody(const std::string& path);

}  // namespace qorva::testing
