// The process facility on Windows: a Toolhelp snapshot for the list (ids, parents, image
// names), each process opened for its creation time and executable path, and ending through a
// handle, which holds on to the one process it names even when its id is handed out again.
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <unordered_map>
#include <unordered_set>

#include "platform/process.h"
#include "platform/windows/wide_text.h"

namespace qorva {

namespace {

using windows::Handle;
using windows::narrow;

ProcessError vanished(int pid) {
  return ProcessError(ProcessErrorKind::vanished,
                      "process no longer exists (pid=" + std::to_string(pid) + ")");
}

ProcessError access_denied(int pid) {
  return ProcessError(ProcessErrorKind::access_denied,
                      "access denied (pid=" + std::to_string(pid) + ")");
}

// The error of a failed call on one process, by the last error.
ProcessError process_error(int pid) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED) return access_denied(pid);
  if (code == ERROR_INVALID_PARAMETER) return vanished(pid);
  return ProcessError(ProcessErrorKind::vanished,
                      windows::last_error().message() + " (pid=" + std::to_string(pid) + ")");
}

// The idle process and the kernel's own have no executable to look at.
bool is_kernel(int pid) {
  return pid == 0 || pid == 4;
}

uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool has_ended(HANDLE process) {
  return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

std::string image_path(HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  // Up to the longest path a process can have (32767 units).
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
      return narrow(std::wstring_view(path.data(), size));
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    path.resize(path.size() * 4);
  }
  return {};
}

// Opened for the facts alone; null with the last error set when it cannot be.
Handle open_for_query(int pid) {
  return Handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                              static_cast<DWORD>(pid)));
}

struct SnapshotEntry {
  int pid;
  int parent;
  std::string name;
};

std::vector<SnapshotEntry> take_snapshot() {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) windows::throw_last_error("cannot list processes");
  std::vector<SnapshotEntry> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snapshot.get(), &entry)) {
    windows::throw_last_error("cannot list processes");
  }
  do {
    entries.push_back({static_cast<int>(entry.th32ProcessID),
                       static_cast<int>(entry.th32ParentProcessID), narrow(entry.szExeFile)});
  } while (::Process32NextW(snapshot.get(), &entry));
  return entries;
}

class WinHandle : public ProcessHandle {
 public:
  WinHandle(int pid, Handle process) : pid_(pid), process_(std::move(process)) {}
  int pid() const override { return pid_; }
  void terminate() override { _end(); }
  void kill() override { _end(); }
  bool is_running() override {
    DWORD code = 0;
    // Wine keeps an ended process's object for as long as anyone holds it: its exit tells.
    return !has_ended(process_.get()) && ::GetExitCodeProcess(process_.get(), &code) &&
           code == STILL_ACTIVE;
  }

 private:
  void _end() {
    // Windows refuses to end an ended process as access denied, Wine lets it pass: either way
    // it is gone.
    if (has_ended(process_.get())) throw vanished(pid_);
    if (::TerminateProcess(process_.get(), TERMINATED_EXIT_CODE)) return;
    if (has_ended(process_.get())) throw vanished(pid_);
    throw process_error(pid_);
  }

  int pid_;
  Handle process_;
};

class WinFacility : public ProcessFacility {
 public:
  explicit WinFacility(std::optional<int> scope) : scope_(scope) {}

  std::vector<int> list_pids() override {
    std::vector<int> pids;
    for (const auto& e : _scoped(take_snapshot())) pids.push_back(e.pid);
    return pids;
  }

  std::vector<ProcessEntry> list_entries() override {
    std::vector<ProcessEntry> entries;
    for (const auto& e : _scoped(take_snapshot())) {
      uint64_t stamp = 0;
      if (Handle h = open_for_query(e.pid)) stamp = creation_time(h.get());
      entries.push_back({e.pid, stamp});
    }
    return entries;
  }

  std::vector<ProcessInfo> list_processes() override {
    std::vector<ProcessInfo> list;
    for (const auto& e : _scoped(take_snapshot())) {
      try {
        list.push_back(_describe(e, true));
      } catch (const ProcessError&) {
        // gone meanwhile: left out
      }
    }
    return list;
  }

  ProcessInfo describe(int pid, bool with_exe_path) override {
    for (const auto& e : _scoped(take_snapshot())) {
      if (e.pid == pid) return _describe(e, with_exe_path);
    }
    throw vanished(pid);
  }

  std::string exe_path(int pid) override {
    _require_in_scope(pid);
    if (is_kernel(pid)) return {};
    Handle h = open_for_query(pid);
    if (!h) {
      if (::GetLastError() == ERROR_ACCESS_DENIED) return {};
      throw vanished(pid);
    }
    return has_ended(h.get()) ? std::string() : image_path(h.get());
  }

  ProcessImage open_image(int pid) override {
    _require_in_scope(pid);
    if (is_kernel(pid)) throw vanished(pid);
    Handle h = open_for_query(pid);
    if (!h) throw process_error(pid);
    if (has_ended(h.get())) throw vanished(pid);
    // The path the process itself gives, at any length (RegularFile opens it as "\\?\").
    std::string path = image_path(h.get());
    if (path.empty()) throw access_denied(pid);
    return image_at(std::move(path));
  }

  std::unique_ptr<ProcessHandle> open(int pid) override {
    _require_in_scope(pid);
    Handle h(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                           FALSE, static_cast<DWORD>(pid)));
    if (!h) throw process_error(pid);
    return std::make_unique<WinHandle>(pid, std::move(h));
  }

 private:
  ProcessInfo _describe(const SnapshotEntry& e, bool with_exe_path) {
    ProcessInfo info;
    info.pid = e.pid;
    info.name = e.name;
    info.kernel_thread = is_kernel(e.pid);
    if (info.kernel_thread) return info;
    Handle h = open_for_query(e.pid);
    if (!h) {
      // Another user's process keeps its facts; one that ended meanwhile is gone.
      if (::GetLastError() == ERROR_ACCESS_DENIED) return info;
      throw vanished(e.pid);
    }
    info.create_time = creation_time(h.get());
    info.zombie = has_ended(h.get());
    if (with_exe_path && !info.zombie) info.exe_path = image_path(h.get());
    return info;
  }

  void _require_in_scope(int pid) {
    if (!scope_) return;
    for (const auto& e : _scoped(take_snapshot())) {
      if (e.pid == pid) return;
    }
    throw vanished(pid);
  }

  // The scope's root and its descendants. Only processes whose parent ids lead to the root are
  // opened for their creation times, which tell a stale parent id from a live one.
  std::vector<SnapshotEntry> _scoped(std::vector<SnapshotEntry> entries) {
    if (!scope_) return entries;
    std::unordered_map<int, int> parent_of;
    for (const auto& e : entries) parent_of[e.pid] = e.parent;
    std::vector<ProcessLink> links;
    for (const auto& e : entries) {
      int at = e.pid;
      for (size_t hops = 0; hops < 4096; ++hops) {
        if (at == *scope_) {
          links.push_back({e.pid, e.parent, 0});
          break;
        }
        auto up = parent_of.find(at);
        if (up == parent_of.end() || up->second == at) break;
        at = up->second;
      }
    }
    for (auto& link : links) {
      if (Handle h = open_for_query(link.pid)) link.create_time = creation_time(h.get());
    }
    const auto members = scope_members(links, *scope_);
    const std::unordered_set<int> kept(members.begin(), members.end());
    std::erase_if(entries, [&](const SnapshotEntry& e) { return !kept.count(e.pid); });
    return entries;
  }

  std::optional<int> scope_;
};

}  // namespace

std::unique_ptr<ProcessFacility> make_system_facility(std::optional<int> scope_root) {
  return std::make_unique<WinFacility>(scope_root);
}

int current_process_id() {
  return static_cast<int>(::GetCurrentProcessId());
}

std::optional<int> parent_process_id(int pid) {
  try {
    for (const SnapshotEntry& entry : take_snapshot()) {
      if (entry.pid == pid) return entry.parent;
    }
  } catch (const std::exception&) {
    // no list: no parent to name
  }
  return std::nullopt;
}

ProcessFacility& system_processes() {
  static auto facility = make_system_facility(process_scope_from_env());
  return *facility;
}

}  // namespace qorva
