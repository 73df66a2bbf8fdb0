/*
 * Keeps a process table in memory and answers the process queries from it, while counting reads
 * and logging actions. Handles from open() act back on the table through _record and _remove, so
 * ending a process shows in later lookups. One non-recursive mutex guards the rows and logs;
 * methods that call other locking methods do so without holding it.
 */
#include "fake_processes.h"

#include <algorithm>
#include <stdexcept>

namespace qorva::defense_testing {

namespace {

// Holds its own copy of the row, so later table changes don't alter its pid or flags, but refers
// to the table itself, which must outlive it.
class FakeHandle : public ProcessHandle {
 public:
  FakeHandle(FakeProcesses& table, FakeProcess row) : table_(table), row_(std::move(row)) {}
  int pid() const override { return row_.pid; }
  void terminate() override {
    table_._record("terminate " + std::to_string(row_.pid));
    // A row that ignores the request stays listed, so is_running() remains true until kill()
    // removes it.
    if (!row_.ignores_term) table_._remove(row_.pid);
  }
  void kill() override {
    table_._record("kill " + std::to_string(row_.pid));
    table_._remove(row_.pid);
  }
  bool is_running() override { return table_.has(row_.pid); }

 private:
  FakeProcesses& table_;
  FakeProcess row_;
};

ProcessError gone(int pid) {
  return ProcessError(ProcessErrorKind::vanished, "no process " + std::to_string(pid));
}

}  // namespace

void FakeProcesses::set(std::vector<FakeProcess> rows) {
  std::lock_guard lock(mutex_);
  rows_ = std::move(rows);
}

void FakeProcesses::add(FakeProcess row) {
  std::lock_guard lock(mutex_);
  rows_.push_back(std::move(row));
}

bool FakeProcesses::has(int pid) const {
  std::lock_guard lock(mutex_);
  return std::any_of(rows_.begin(), rows_.end(), [&](const auto& r) { return r.pid == pid; });
}

std::vector<int> FakeProcesses::list_pids() {
  std::vector<int> pids;
  // Goes through list_entries, so it counts as a list call and meets the same hook and failure.
  for (const auto& e : list_entries()) pids.push_back(e.pid);
  return pids;
}

std::vector<ProcessEntry> FakeProcesses::list_entries() {
  list_calls++;
  // Runs before the lock is taken: the hook may block or call has() without deadlocking the table.
  if (on_list) on_list();
  if (list_fails) throw std::runtime_error("process list unavailable");
  std::lock_guard lock(mutex_);
  std::vector<ProcessEntry> entries;
  for (const auto& r : rows_) entries.push_back({r.pid, r.stamp});
  return entries;
}

std::vector<ProcessInfo> FakeProcesses::list_processes() {
  std::vector<ProcessInfo> list;
  // The lock is free between listing and describing, so a row can disappear in between; it is then
  // left out.
  for (int pid : list_pids()) {
    try {
      list.push_back(describe(pid, true));
    } catch (const ProcessError&) {
    }
  }
  return list;
}

ProcessInfo FakeProcesses::describe(int pid, bool with_exe_path) {
  describe_calls++;
  std::lock_guard lock(mutex_);
  for (const auto& r : rows_) {
    if (r.pid != pid) continue;
    ProcessInfo info;
    info.pid = pid;
    info.name = r.name;
    info.create_time = r.create_time;
    if (with_exe_path) info.exe_path = r.exe;
    return info;
  }
  throw gone(pid);
}

std::string FakeProcesses::exe_path(int pid) {
  exe_reads++;
  std::lock_guard lock(mutex_);
  // Noted before the lookup, so reads of an absent pid count too.
  exe_read_pids_.push_back(pid);
  for (const auto& r : rows_) {
    if (r.pid == pid) return r.exe;
  }
  throw gone(pid);
}

ProcessImage FakeProcesses::open_image(int pid) {
  std::string exe, image;
  {
    std::lock_guard lock(mutex_);
    const auto row =
        std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.pid == pid; });
    if (row == rows_.end()) throw gone(pid);
    exe = row->exe;
    // With exe empty and image "/a", "/a" is opened but the result's path is empty; with both
    // empty, access is denied.
    image = row->image.empty() ? row->exe : row->image;
  }
  if (image.empty()) {
    throw ProcessError(ProcessErrorKind::access_denied,
                       "access denied (pid=" + std::to_string(pid) + ")");
  }
  ProcessImage opened = image_at(image);
  opened.path = exe;
  return opened;
}

std::unique_ptr<ProcessHandle> FakeProcesses::open(int pid) {
  std::lock_guard lock(mutex_);
  for (const auto& r : rows_) {
    if (r.pid != pid) continue;
    if (r.denies) {
      throw ProcessError(ProcessErrorKind::access_denied,
                         "access denied (pid=" + std::to_string(pid) + ")");
    }
    return std::make_unique<FakeHandle>(*this, r);
  }
  throw gone(pid);
}

int FakeProcesses::exe_reads_of(int pid) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(exe_read_pids_.begin(), exe_read_pids_.end(), pid));
}

std::unique_ptr<ProcessEvents> FakeProcesses::watch_events() {
  struct Watch : ProcessEvents {
    explicit Watch(FakeProcesses& t) : table(t) {}
    ProcessChanges changes() override { return table.events(); }
    FakeProcesses& table;
  };
  // Without an events function there is no watch. Otherwise each changes() call uses the function
  // set at that moment, and the table must outlive the watch.
  if (!events) return nullptr;
  return std::make_unique<Watch>(*this);
}

std::vector<std::string> FakeProcesses::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

void FakeProcesses::_record(const std::string& action) {
  std::lock_guard lock(mutex_);
  actions_.push_back(action);
}

void FakeProcesses::_remove(int pid) {
  std::lock_guard lock(mutex_);
  // Removes every row with this pid; an absent pid changes nothing.
  rows_.erase(
      std::remove_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.pid == pid; }),
      rows_.end());
}

}  // namespace qorva::defense_testing
