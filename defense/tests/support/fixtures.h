#pragma once
// Temporary folders, captured lines and recorded balloons for the active defense's tests.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "defense/active_defense_monitor.h"

namespace qorva::defense_testing {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "qorva-defense-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // A file of `size` bytes; sparse, so 50 MiB costs nothing.
  std::string sized(const std::string& name, uint64_t size, const std::string& head = "") const {
    std::string path = file(name);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << head;
    }
    fs::resize_file(path, size);
    return path;
  }

 private:
  fs::path path_;
};

// Lines written to standard output and lines passed to the callback, in one list each.
class Lines {
 public:
  Lines() {
    old_ = set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      written_.emplace_back(line);
    });
  }
  ~Lines() { set_log_sink(std::move(old_)); }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  std::function<void(const std::string&)> callback() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      passed_.push_back(line);
    };
  }
  std::vector<std::string> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::vector<std::string> passed() const {
    std::lock_guard lock(mutex_);
    return passed_;
  }
  size_t count_written(const std::string& line) const {
    auto w = written();
    return static_cast<size_t>(std::count(w.begin(), w.end(), line));
  }
  size_t count_passed(const std::string& line) const {
    auto p = passed();
    return static_cast<size_t>(std::count(p.begin(), p.end(), line));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    written_.clear();
    passed_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> written_, passed_;
  LogSink old_;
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

// Polls until `done` holds or the limit passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace qorva::defense_testing
