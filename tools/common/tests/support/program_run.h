#pragma once
// Tool programs run whole as children (the shared runner), and a fake pkexec that only records
// how it was called.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/test_support.h"

namespace qorva::tools::testing {

using qorva::testing::NOBODY;
using qorva::testing::ProgramResult;
using qorva::testing::ProgramRun;
using qorva::testing::run_program;

// A folder holding an executable `pkexec` that writes its arguments, one a line, to `calls`,
// and ends with `status` (pkexec's 126: dismissed; 127: no authority or agent to ask).
// Both are open to every user, so an unprivileged program can call it.
class FakePkexec {
 public:
  explicit FakePkexec(const std::filesystem::path& folder, int status = 0) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    ::chmod(folder_.c_str(), 0777);
    const auto script = folder_ / "pkexec";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                          << calls().string() << "'\nexit " << status << "\n";
    ::chmod(script.c_str(), 0755);
  }
  std::filesystem::path calls() const { return folder_ / "calls.txt"; }
  std::string path_variable() const { return folder_.string() + ":/usr/bin:/bin"; }
  std::string recorded() const {
    std::error_code ec;
    return std::filesystem::exists(calls(), ec) ? qorva::testing::read_file(calls()) : "";
  }
  // The relaunch is not waited for, so its record may come a moment after the tool ended.
  std::string wait_recorded(const std::string& last_line) const {
    qorva::testing::eventually(
        [&] { return recorded().find(last_line + "\n") != std::string::npos; },
        std::chrono::seconds(3), std::chrono::milliseconds(10));
    return recorded();
  }

 private:
  std::filesystem::path folder_;
};

// A copy of a built program in a folder of the test's own, open to every user: the build
// folder may sit where an unprivileged user cannot reach (a clone in a private folder).
inline std::string copy_for_everyone(const std::string& program,
                                     const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  const auto copy = folder / std::filesystem::path(program).filename();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  return copy.string();
}

}  // namespace qorva::tools::testing
