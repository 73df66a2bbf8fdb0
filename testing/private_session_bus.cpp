/*
 * Runs a dbus-daemon of its own for a test and points DBUS_SESSION_BUS_ADDRESS at it for the whole
 * process. The constructor starts the daemon in a temporary folder, reads its address from a pipe
 * and only then changes the environment, so a failed start leaves the variable as it was. The
 * destructor puts the old value back before it stops the daemon. Objects that overlap must end in
 * reverse order, or a stale address is restored.
 */
#include "testing/private_session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace qorva::testing {

namespace {

constexpr int ADDRESS_FD = 3;
constexpr int START_TIMEOUT_MS = 10000;

std::string make_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qorva-bus-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer with a closing null.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  return buffer.data();
}

}  // namespace

PrivateSessionBus::PrivateSessionBus(bool open_to_every_user) {
  folder_ = make_temp_folder();
  std::string config = "--session";
  if (open_to_every_user) {
    // The session bus's own rules, but for every user; the folder that holds its socket open.
    std::ofstream(folder_ + "/bus.conf")
        << "<busconfig><type>session</type><keep_umask/><listen>unix:dir=" << folder_
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy>"
           "</busconfig>\n";
    ::chmod(folder_.c_str(), 0755);
    config = "--config-file=" + folder_ + "/bus.conf";
  }
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the daemon; the copy made on ADDRESS_FD does not
  // carry the flag and stays open there.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("pipe: " + std::string(strerror(errno)));
  }
  std::string listen = "--address=unix:dir=" + folder_;
  std::string print = "--print-address=" + std::to_string(ADDRESS_FD);
  std::vector<std::string> args = {"dbus-daemon", config, "--nofork", "--nopidfile", listen, print};
  std::vector<char*> argv;
  // These pointers reach into `args`, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], ADDRESS_FD);
  posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
  // Its warnings (fd limits and the like) are no concern of a test's output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The error comes back as the return value, not in errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read() reports end of file if the daemon exits early,
  // instead of waiting out the limit.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    pid_ = -1;
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("cannot start dbus-daemon: " + std::string(strerror(rc)));
  }

  // The daemon prints its address followed by a line feed once it listens.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
  while (text.find('\n') == std::string::npos) {
    // Worked out anew each round, so partial reads and signals don't extend the limit: after 4 s,
    // poll waits at most 6000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[256];
    ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  auto end = text.find('\n');
  // An address without its line feed may be cut short and counts as failure. The destructor does
  // not run when a constructor throws, so the daemon and folder are cleared here.
  if (end == std::string::npos || end == 0) {
    _shut_down();
    throw std::runtime_error("dbus-daemon gave no address");
  }
  address_ = text.substr(0, end);

  if (const char* old = getenv("DBUS_SESSION_BUS_ADDRESS")) previous_address_ = old;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  // Empty when the variable was not set before; it is then removed rather than set to "".
  if (previous_address_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  _shut_down();
}

void PrivateSessionBus::_shut_down() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);  // our own child
    int status = 0;
    // Reaps the child so that no zombie stays, trying again when a signal interrupts the wait. The
    // folder goes only after the daemon has ended.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // The error_code form does not throw on a failed removal, which matters as the destructor comes
  // through here.
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace qorva::testing
