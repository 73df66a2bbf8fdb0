#pragma once
// The active defense's checks: a fixed number of workers take the processes the sweep hands
// on, oldest first, from a bounded queue. A full queue takes nothing new: the sweep keeps
// such a process and offers it again, so it never waits itself and no process is dropped.
#include <optional>
#include <string>

#include "defense/keyed_pool.h"
#include "platform/process.h"

namespace qorva {

// One process to check.
struct ProcessCheck {
  std::string key;   // its executable as the checks tell executables apart
  std::string path;  // empty where the system names none
  std::string name;  // stands for an empty path in the lines
  int pid = 0;
  std::optional<ProcessImage> image;  // opened through the process by the sweep, if it could
};

using CheckPool = KeyedPool<ProcessCheck>;

}  // namespace qorva
