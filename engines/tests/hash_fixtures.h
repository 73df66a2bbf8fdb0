#pragma once
// Shared pieces of the hash-list, verdict and file-facts tests: a temporary folder, files,
// captured log lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/log.h"

namespace qorva::hash_testing {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "qorva-hash-XXXXXX").string();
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
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

inline std::string hex_of(const std::string& bytes) {
  return hex_upper(sha256(bytes));
}

// Captures log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    old_ = set_log_sink([this](std::string_view line) {
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { set_log_sink(std::move(old_)); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
  LogSink old_;
};

}  // namespace qorva::hash_testing
