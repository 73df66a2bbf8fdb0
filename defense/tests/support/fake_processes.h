#pragma once
// A process table for the monitor's tests: processes are rows, ending one removes its row, and
// every read and action is counted.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qorva::defense_testing {

struct FakeProcess {
  int pid = 0;
  std::string name;
  std::string exe;
  uint64_t create_time = 0;
  uint64_t stamp = 0;         // 0: the table cannot tell reused ids apart
  bool ignores_term = false;  // only a kill ends it
  bool denies = false;        // opening it is refused
  // The file its image opens, where the path names none (a path too long for the system:
  // exe is then empty); by default exe.
  std::string image = {};
};

// An id no row of a test's table has. A monitor over a table is given it as its own process's
// id: the real one (under Wine a small multiple of 4) could be one of the made-up ids and spare
// that row.
inline constexpr int NO_FAKE_PID = -1;

class FakeProcesses : public ProcessFacility {
 public:
  void set(std::vector<FakeProcess> rows);
  void add(FakeProcess row);
  bool has(int pid) const;

  std::vector<int> list_pids() override;
  std::vector<ProcessInfo> list_processes() override;
  ProcessInfo describe(int pid, bool with_exe_path) override;
  std::unique_ptr<ProcessHandle> open(int pid) override;
  std::vector<ProcessEntry> list_entries() override;
  std::string exe_path(int pid) override;
  // Opens the row's image (not counted as an exe read); a row without either is another
  // user's process.
  ProcessImage open_image(int pid) override;

  int exe_reads_of(int pid) const;
  // What happened, as "terminate 12", "kill 12".
  std::vector<std::string> actions() const;

  std::atomic<int> list_calls{0};
  std::atomic<int> describe_calls{0};
  std::atomic<int> exe_reads{0};
  std::atomic<bool> list_fails{false};
  // Runs inside every list call (tests use it to hold a caller or to watch for overlap).
  std::function<void()> on_list;
  // When set, watch_events() gives a watch whose changes() returns what this returns.
  std::function<ProcessChanges()> events;
  std::unique_ptr<ProcessEvents> watch_events() override;

  void _record(const std::string& action);
  void _remove(int pid);

 private:
  mutable std::mutex mutex_;
  std::vector<FakeProcess> rows_;
  std::vector<std::string> actions_;
  std::vector<int> exe_read_pids_;
};

}  // namespace qorva::defense_testing
