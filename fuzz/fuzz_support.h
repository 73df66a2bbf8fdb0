#pragma once
// What the fuzz targets share: a private temporary folder, a quiet log, and a way to stop on a
// broken promise that libFuzzer (and the replay program) report as a crash.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "common/log.h"

namespace qorva::fuzz {

// Stops the run with a message; the input that got here is the finding.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

#define QORVA_FUZZ_CHECK(cond)               \
  do {                                       \
    if (!(cond)) ::qorva::fuzz::fail(#cond); \
  } while (0)

// One folder per process under the temporary folder, removed when the process exits.
// libFuzzer's workers are programs started anew, each making its own.
class TempFolder {
 public:
  static const std::filesystem::path& path() {
    static TempFolder folder;
    return folder.path_;
  }

 private:
  TempFolder() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "qorva-fuzz-%08x", static_cast<unsigned>(random()));
      std::error_code ec;
      // Made here and now, never an existing folder: no other process shares it.
      if (std::filesystem::create_directory(base / name, ec)) {
        path_ = base / name;
        return;
      }
      if (ec) break;
    }
    fail("cannot make a temporary folder");
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) fail("cannot write the input file");
}

// Log lines are dropped: the targets look at results, and printing would slow every run.
inline void quiet_log() {
  static const bool once = [] {
    set_log_sink([](std::string_view) {});
    return true;
  }();
  (void)once;
}

}  // namespace qorva::fuzz
