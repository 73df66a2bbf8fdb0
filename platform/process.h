#pragma once
// The process facility: the process list, and ending processes. The Linux backend reads /proc;
// the Windows one takes Toolhelp snapshots and opens each process for its path and creation time.
// Safety seam: when QORVA_PROCESS_SCOPE names a pid, every listing and every action is limited
// to that process and its descendants; a pid outside the scope behaves as if it had vanished.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file_chunks.h"

namespace qorva {

enum class ProcessErrorKind { vanished, access_denied, zombie };

class ProcessError : public std::runtime_error {
 public:
  ProcessError(ProcessErrorKind kind, const std::string& what)
      : std::runtime_error(what), kind_(kind) {}
  ProcessErrorKind kind() const { return kind_; }

 private:
  ProcessErrorKind kind_;
};

struct ProcessInfo {
  int pid = 0;
  std::string name;      // as Windows would give it for an image ("msiexec.exe"); on Linux the comm
  std::string exe_path;  // empty when it could not be read
  // Platform ticks (clock ticks after boot on Linux, FILETIME units on Windows); 0 when it
  // could not be read.
  uint64_t create_time = 0;
  bool kernel_thread = false;  // a thread of the kernel (Windows: the idle and System processes)
  bool zombie = false;         // ended, not yet reaped (Windows: still held open by someone)
};

// The executable a process runs, opened through the process itself, never by its path looked
// up again: on Linux /proc/<pid>/exe, which opens however long the path; on Windows the image's
// path as the process gives it, opened as a "\\?\" path.
struct ProcessImage {
  // Empty where the system cannot name it: Linux names no executable past 4095 bytes.
  std::string path;
  RegularFile file;
};

// One entry of the process list as the cheapest read gives it.
struct ProcessEntry {
  int pid = 0;
  // Changes when the id is taken by another process (the /proc entry's inode on Linux, the
  // creation time on Windows); 0 when the platform cannot tell, and then every use must
  // describe the process afresh.
  uint64_t stamp = 0;
};

// What may have happened to the process list since the last look.
struct ProcessChanges {
  bool any = false;     // a process may have started or taken a new image or name
  bool exact = false;   // `pids` names every process started; otherwise read the whole list
  bool images = false;  // `pids` also names every process that took a new image or name
  std::vector<int> pids;
};

// Tells whether the process list may have changed since the last call: the kernel's process
// events on Linux where the rights allow (new processes and new images), else the last pid
// handed out (new processes only).
class ProcessEvents {
 public:
  virtual ~ProcessEvents() = default;
  // Drains what happened since the previous call; lost events count as "any, not exact".
  virtual ProcessChanges changes() = 0;
};

// One opened process: its identity is its pid and creation time, so a reused pid is never hit.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual int pid() const = 0;
  // SIGTERM on Linux, TerminateProcess on Windows (exit code TERMINATED_EXIT_CODE); throws
  // ProcessError.
  virtual void terminate() = 0;
  virtual void kill() = 0;        // SIGKILL on Linux, as terminate on Windows; throws ProcessError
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

  // The list with a stamp per entry. Throws std::runtime_error when it cannot be had.
  virtual std::vector<ProcessEntry> list_entries();
  // The executable path alone; empty when it cannot be read (another user's process, or a path
  // too long for the system to name). Throws ProcessError(vanished).
  virtual std::string exe_path(int pid);
  // The process's executable, opened through the process. Throws ProcessError (vanished, also
  // for an id that names another process by now; access_denied for another user's process)
  // or std::system_error when the file cannot be opened. By default, by exe_path.
  virtual ProcessImage open_image(int pid);
  // A watch on process events, or null where there is none.
  virtual std::unique_ptr<ProcessEvents> watch_events() { return nullptr; }

 protected:
  // The executable at `path`, opened as open_image gives it; throws as it does.
  static ProcessImage image_at(std::string path);
};

// The exit code a process ended by the Windows facility gets.
inline constexpr unsigned TERMINATED_EXIT_CODE = 1;

// The machine's processes (honouring QORVA_PROCESS_SCOPE).
ProcessFacility& system_processes();
// The machine's processes, limited to `scope_root` and its descendants when given (tests).
std::unique_ptr<ProcessFacility> make_system_facility(std::optional<int> scope_root);
// This process's id.
int current_process_id();
// The id of the process that started `pid`, read afresh (not limited by the scope); absent when
// it cannot be read (the process is gone). Windows may name a parent that has ended since.
std::optional<int> parent_process_id(int pid);

#ifndef _WIN32
// A Linux facility over a /proc tree, limited to `scope_root` and its descendants when given.
// Tests point it at a tree of literal files; opening processes needs the real /proc.
std::unique_ptr<ProcessFacility> make_proc_facility(std::string proc_root,
                                                    std::optional<int> scope_root);
#endif

// The root pid that QORVA_PROCESS_SCOPE names; absent when unset. A value that is no pid
// names no process at all, so nothing is listed (better than the whole machine).
std::optional<int> process_scope_from_env();
// The same from the variable's value: absent for an unset or empty value, -1 (no process) for
// a value that is not a pid (digits only, no leading zero, fits an int).
std::optional<int> parse_process_scope(const char* value);

// One process as a snapshot of the list names it, with its parent's id.
struct ProcessLink {
  int pid = 0;
  int parent = 0;
  uint64_t create_time = 0;  // 0 when unknown
};
// The pids of `root` and its descendants among `links`, in the order of `links`. Windows keeps
// a parent's id after the parent ends and may hand it out again: a parent created after its
// child is another process, and links nothing (both times known).
std::vector<int> scope_members(const std::vector<ProcessLink>& links, int root);

}  // namespace qorva
