/*
 * Spawns a program with the caller's environment, waits for it and reports how it ended; on
 * Windows it just returns -1.
 */
#include "spawn_child.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace qorva::defense_testing {

int spawn_child(const std::string& program, int* status) {
#ifdef _WIN32
  (void)program;
  (void)status;
  return -1;
#else
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  // No child to wait for here; *status stays unwritten.
  if (error != 0) return error;
  int raw = 0;
  waitpid(pid, &raw, 0);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return 0;
#endif
}

}  // namespace qorva::defense_testing
