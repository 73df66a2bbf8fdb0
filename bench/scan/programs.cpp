/*
 * Starts, waits for and stops child processes on Linux. start_program forks and execs with the
 * requested environment and output files and hands back a pid, which the caller must have reaped.
 * wait_for_exit does the reaping, and both run_program and stop_program are built on it.
 */
#include "bench/scan/programs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/json_file.h"
#include "platform/linux/exec_texts.h"

namespace qorva::bench {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

pid_t start_program(const Launch& launch) {
  // Everything the child needs is made before the fork: only async-signal-safe calls after it.
  std::vector<std::string> argv = launch.argv;
  std::vector<std::string> env = environment_with(launch.env);
  std::vector<char*> argv_p = exec_pointers(argv);
  std::vector<char*> env_p = exec_pointers(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, its death signal will not come; the changed
    // parent pid shows this.
    if (::getppid() != parent) ::_exit(127);
    const int out = ::open(launch.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Opening the same file twice would give two separate offsets, and the streams would overwrite
    // each other.
    const int err = launch.err == launch.out
                        ? out
                        : ::open(launch.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvpe(argv_p[0], argv_p.data(), env_p.data());
    ::_exit(127);
  }
  return pid;
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit, Finished* out) {
  const auto end = Clock::now() + limit;
  while (true) {
    int status = 0;
    struct rusage ru {};
    // A negative limit blocks in the kernel, so run_program's time is not rounded up to the 5 ms
    // poll step.
    const pid_t got = ::wait4(pid, &status, limit.count() < 0 ? 0 : WNOHANG, &ru);
    if (got == pid) {
      if (out) {
        out->max_rss_kb = ru.ru_maxrss;
        out->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      return true;
    }
    // An error, such as ECHILD for a pid already reaped, also returns true but leaves out
    // unfilled.
    if (got < 0 || Clock::now() >= end) return got < 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Finished run_program(const Launch& launch) {
  Finished f;
  const auto start = Clock::now();
  wait_for_exit(start_program(launch), std::chrono::milliseconds(-1), &f);
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

void stop_program(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  if (wait_for_exit(pid, grace)) return;
  ::kill(pid, SIGKILL);
  // No limit is needed here, as SIGKILL cannot be caught or ignored.
  wait_for_exit(pid, std::chrono::milliseconds(-1));
}

std::string output_of(const std::filesystem::path& file) {
  return read_text_file(file.string()).value_or("");
}

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace qorva::bench
