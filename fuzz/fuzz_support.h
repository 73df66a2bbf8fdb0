#pragma once
// What the fuzz targets share: a private temporary folder, a quiet log, and a way to stop on a
// broken promise that libFuzzer (and the replay program) report as a crash.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// One folder per process, made by mkdtemp under TMPDIR and removed when the process exits.
// Only the process that made it removes it (libFuzzer's forked workers make their own).
class TempFolder {
 public:
  static const std::filesystem::path& path() {
    static TempFolder folder;
    return folder.path_;
  }

 private:
  TempFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "qorva-fuzz-XXXXXX").string();
    if (!::mkdtemp(templ.data())) fail("cannot make a temporary folder");
    path_ = templ;
    owner_ = ::getpid();
  }
  ~TempFolder() {
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path path_;
  pid_t owner_ = 0;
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
