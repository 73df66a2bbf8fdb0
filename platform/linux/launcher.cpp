#include "platform/launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace qorva {

bool launch_program(const std::string& path, std::string* error) {
  if (path.empty() || path[0] != '/') {
    if (error) *error = "not a full path: " + path;
    return false;
  }
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn reports a failed exec as its result, so a missing or non-executable file is an
  // error here rather than a child that dies at once.
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    if (error) *error = std::strerror(rc);
    return false;
  }
  // Nobody waits for the tool; this thread only keeps it from staying a zombie.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace qorva
