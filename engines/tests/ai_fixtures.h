#pragma once
// Shared pieces of the detector and feature tests: a temporary folder, file writing, running
// the committed Python scripts, and capturing log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace qorva::testing_ai {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qorva-ai-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a command and returns its standard output; throws when it fails.
inline std::string run_capture(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += shell_quote(a) + " ";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  if (::pclose(p) != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

inline std::string source_path(const std::string& rel) {
  return std::string(QORVA_SOURCE_DIR) + "/" + rel;
}

// A fixture model of make_model.py (pair, one_by_one, single, rank0, zipmap, refuse_empty,
// demo) written into dir.
inline std::string make_model(const TempDir& dir, const std::string& kind) {
  const std::string out = dir.file(kind + ".onnx");
  run_capture({QORVA_PYTHON, source_path("data/make_model.py"), "fixture", kind, out});
  return out;
}

// A feature list of n names.
inline std::string make_feature_list(const TempDir& dir, size_t n) {
  std::string json = "[";
  for (size_t i = 0; i < n; ++i) json += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  const std::string path = dir.file("features_" + std::to_string(n) + ".json");
  write_file(path, json + "]");
  return path;
}

class LogCapture {
 public:
  LogCapture() {
    previous_ = set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { set_log_sink(previous_); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace qorva::testing_ai
