#pragma once
// Temporary folders, captured lines and recorded balloons for the active defense's tests.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "defense/active_defense_monitor.h"
#include "testing/test_support.h"

namespace qorva::defense_testing {

namespace fs = std::filesystem;

using testing::eventually;

// The shared folder, with sized files for the scan-size limits.
class TempFolder : public testing::TempFolder {
 public:
  TempFolder() : testing::TempFolder("qorva-defense") {}

  // A file of `size` bytes; sparse, so 50 MiB costs nothing.
  std::string sized(const std::string& name, uint64_t size, const std::string& head = "") const {
    const std::string path = testing::write_file(file(name), head);
    fs::resize_file(path, size);
    return path;
  }
};

// Lines written to standard output and lines passed to the callback, in one list each.
class Lines {
 public:
  std::function<void(const std::string&)> callback() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      passed_.push_back(line);
    };
  }
  std::vector<std::string> written() const { return written_.lines(); }
  std::vector<std::string> passed() const {
    std::lock_guard lock(mutex_);
    return passed_;
  }
  size_t count_written(const std::string& line) const { return written_.count(line); }
  size_t count_passed(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(passed_.begin(), passed_.end(), line));
  }
  void clear() {
    written_.clear();
    std::lock_guard lock(mutex_);
    passed_.clear();
  }

 private:
  testing::LogCapture written_;
  mutable std::mutex mutex_;
  std::vector<std::string> passed_;
};

// Opened once, waited for by any thread. (GCC 12's std::latch loses wake-ups on Windows.)
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

struct Balloon {
  std::string title, message;
  std::optional<std::string> icon;
};

class Balloons {
 public:
  ActiveDefenseMonitor::Notifier notifier() {
    return [this](const std::string& t, const std::string& m, const std::optional<std::string>& i) {
      std::lock_guard lock(mutex_);
      shown_.push_back({t, m, i});
      return true;
    };
  }
  std::vector<Balloon> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Balloon> shown_;
};

}  // namespace qorva::defense_testing
