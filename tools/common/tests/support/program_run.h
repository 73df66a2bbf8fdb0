#pragma once
// Runs a tool program whole as a child process, optionally as the unprivileged user, with an
// environment of the test's making; and a fake pkexec that only records how it was called.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_support.h"

extern char** environ;

namespace qorva::tools::testing {

using qorva::testing::NOBODY;

struct ProgramRun {
  std::string program;
  std::vector<std::string> args;                          // after the program path
  std::map<std::string, std::optional<std::string>> env;  // set, or unset when absent
  bool as_nobody = false;
};

struct ProgramResult {
  bool exited = false;  // false: it did not end in time and was killed
  int status = -1;
};

inline ProgramResult run_program(const ProgramRun& run,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  // Everything the child needs is built before the fork: after it only exec-safe calls run.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : run.env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{run.program};
  arg_text.insert(arg_text.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    if (run.as_nobody && !qorva::testing::drop_to_nobody()) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {true, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A folder holding an executable `pkexec` that writes its arguments, one a line, to `calls`.
// Both are open to every user, so an unprivileged program can call it.
class FakePkexec {
 public:
  explicit FakePkexec(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    ::chmod(folder_.c_str(), 0777);
    const auto script = folder_ / "pkexec";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                          << calls().string() << "'\n";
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

}  // namespace qorva::tools::testing
