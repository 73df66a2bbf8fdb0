#pragma once
// The process facility: the process list, and ending processes. The Linux backend reads /proc.
// Safety seam: when QORVA_PROCESS_SCOPE names a pid, every listing and every action is limited
// to that process and its descendants; a pid outside the scope behaves as if it had vanished.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorva {

enum class ProcessErrorKind { vanished, access_denied, zombie };

class ProcessError : public std::runtime_error {
 public:
  ProcessError(ProcessErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  ProcessErrorKind kind() const { return kind_; }

 private:
  ProcessErrorKind kind_;
};

struct ProcessInfo {
  int pid = 0;
  std::string name;      // as Windows would give it for an image ("msiexec.exe"); on Linux the comm
  std::string exe_path;  // empty when it could not be read
  uint64_t create_time = 0;  // platform ticks; 0 when it could not be read
};

// One opened process: its identity is its pid and creation time, so a reused pid is never hit.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual int pid() const = 0;
  virtual void terminate() = 0;   // SIGTERM on Linux; throws ProcessError
  virtual void kill() = 0;        // SIGKILL on Linux; throws ProcessError
  virtual bool is_running() = 0;  // same pid, same creation time, not a zombie
};

class ProcessFacility {
 public:
  virtual ~ProcessFacility() = default;
  // The ids of the processes (cheap). Throws std::runtime_error when the list cannot be had.
  virtual std::vector<int> list_pids() = 0;
  // Every process with its details. Throws std::runtime_error when the list cannot be had;
  // processes that vanish meanwhile are left out.
  virtual std::vector<ProcessInfo> list_processes() = 0;
  // One process's details; the executable path only when asked. Throws ProcessError.
  virtual ProcessInfo describe(int pid, bool with_exe_path) = 0;
  // Opens one process by id. Throws ProcessError.
  virtual std::unique_ptr<ProcessHandle> open(int pid) = 0;
};

// The machine's processes (honouring QORVA_PROCESS_SCOPE).
ProcessFacility& system_processes();

}  // namespace qorva
