#pragma once
// Shared pieces of the detector and feature tests: a temporary folder, file writing, running
// the committed Python scripts, and capturing log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/tests/host_program.h"
#include "testing/test_support.h"

namespace qorva::testing_ai {

namespace fs = std::filesystem;

using testing::LogCapture;
using testing::write_file;
using TempDir = testing::TempFolder;

// Runs a command and returns its standard output; throws when it fails.
inline std::string run_capture(const std::vector<std::string>& argv) {
  testing::TempFolder tmp("qorva-run");
  const std::string out = tmp / "out";
  if (!testing_host::run_host_program(argv, out)) {
    throw std::runtime_error("command failed: " + argv[0]);
  }
  return testing::read_file(out);
}

inline std::string source_path(const std::string& rel) {
  return std::string(QORVA_SOURCE_DIR) + "/" + rel;
}

using testing_host::host_path;

// A fixture model of make_model.py (pair, one_by_one, single, rank0, zipmap, refuse_empty,
// demo) written into dir.
inline std::string make_model(const TempDir& dir, const std::string& kind) {
  const std::string out = dir.file(kind + ".onnx");
  run_capture({QORVA_PYTHON, host_path(source_path("data/make_model.py")), "fixture", kind,
               host_path(out)});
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
