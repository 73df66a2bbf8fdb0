#pragma once
// The fixture scripts run on the host's Python. Under Wine that is Linux's Python, started as
// it is: every path handed to it must be the host's path of the file, and Wine gives no
// process to wait for, so the run reports its end through a file.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/fs_path.h"
#include "testing/test_support.h"

namespace qorva::testing_host {

// Wine's Unix path for a Windows path; the path itself elsewhere (Linux, or Windows proper,
// whose Python takes Windows paths).
inline std::string host_path(const std::string& path) {
  const std::string unix_path = testing::wine_unix_path(path);
  return unix_path.empty() ? path : unix_path;
}

// Runs a host program to its end, its standard output into out_file when one is named. True
// when it exited with status 0 within the limit.
inline bool run_host_program(const std::vector<std::string>& argv, const std::string& out_file,
                             std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  testing::ProgramRun run;
#ifdef _WIN32
  if (testing::under_wine()) {
    testing::TempFolder done("qorva-host");
    const std::string status = done / "status";
    run.program = "/bin/sh";
    // The status appears under its name whole, by a rename.
    run.args = {"-c",
                R"(out=$1; status=$2; shift 2; "$@" >"$out"; echo $? >"$status.part"; )"
                R"(mv "$status.part" "$status")",
                "sh", host_path(out_file.empty() ? done / "out" : out_file), host_path(status)};
    run.args.insert(run.args.end(), argv.begin(), argv.end());
    testing::run_program(run, limit);
    if (!testing::eventually([&] { return testing::exists(status); }, limit,
                             std::chrono::milliseconds(20))) {
      return false;
    }
    int code = -1;
    std::ifstream(status) >> code;
    return code == 0;
  }
#endif
  run.program = argv.at(0);
  run.args.assign(argv.begin() + 1, argv.end());
  run.out_file = out_file;
  const auto result = testing::run_program(run, limit);
  return result.exited && result.status == 0;
}

}  // namespace qorva::testing_host
