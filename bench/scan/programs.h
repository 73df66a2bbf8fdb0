#pragma once
// The programs the scan benchmark runs: ours and the peers, each a child of the benchmark that
// ends with it, timed from start to reaping, with its peak resident memory.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qorva::bench {

struct Launch {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  // Set, or unset when the value is absent; the rest of the environment is ours.
  std::map<std::string, std::optional<std::string>> env;
  std::string out = "/dev/null";  // standard output and error, truncated first
  std::string err = "/dev/null";
};

struct Finished {
  double seconds = 0;
  long max_rss_kb = 0;
  int exit_code = -1;  // -1 when a signal ended it
};

// Starts the program; it gets SIGTERM when the benchmark ends first. Throws
// std::runtime_error when it cannot fork; a program that cannot start exits with 127.
pid_t start_program(const Launch& launch);
// Runs the program to its end.
Finished run_program(const Launch& launch);
// Reaps pid if it ends within the limit (a negative limit: however long it takes); false if it
// is still running. Fills everything of out but the seconds.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit, Finished* out = nullptr);
// Asks pid to end (SIGTERM), kills it when it is still there after the grace, and reaps it.
void stop_program(pid_t pid, std::chrono::milliseconds grace);
// What a program left in an output file; empty when there is none (yet).
std::string output_of(const std::filesystem::path& file);
// True when the name is an executable file on PATH.
bool on_path(const std::string& name);

}  // namespace qorva::bench
