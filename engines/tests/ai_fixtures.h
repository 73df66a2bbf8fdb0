#pragma once
// Shared pieces of the detector and feature tests: a temporary folder, file writing, running
// the committed Python scripts, and capturing log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace qorva::testing_ai {

namespace fs = std::filesystem;

using testing::LogCapture;
using testing::write_file;
using TempDir = testing::TempFolder;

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

}  // namespace qorva::testing_ai
