#pragma once
// The monitor's internals as its tests and the defense benchmark reach them: one sweep, one
// check or one response on the caller's thread, the cache, the in-progress set, the switch.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "defense/active_defense_monitor.h"

namespace qorva {

class ActiveDefenseMonitorTestPeer {
 public:
  using CacheEntry = ActiveDefenseMonitor::CacheEntry;

  explicit ActiveDefenseMonitorTestPeer(ActiveDefenseMonitor& monitor) : monitor_(monitor) {}

  void sweep() { monitor_._sweep(); }
  void terminate_msiexec() { monitor_._terminate_msiexec(); }
  bool is_system_file(const std::string& path) const { return monitor_._is_system_file(path); }
  void scan_single_file(const std::string& path, int pid) { monitor_._scan_single_file(path, pid); }
  void handle_threat(const std::string& path, const std::string& threat_name,
                     const std::string& engine, int pid, std::optional<double> score,
                     const std::optional<CheckedFile>& checked) {
    monitor_._handle_threat(path, threat_name, engine, pid, score, checked);
  }
  // Waits until no check waits or runs; false on time-out.
  bool wait_for_checks(double seconds) { return monitor_._wait_for_checks(seconds); }
  // The id the own-process rule spares, in place of this process's.
  void set_own_pid(int pid) {
    std::lock_guard lock(monitor_.own_mutex_);
    monitor_.own_pid_ = pid;
  }
  // The switch alone: the loop is neither started nor stopped.
  void set_enabled_flag(bool enabled) { monitor_.enabled_ = enabled; }

  // The loop thread's own: read it only while no loop runs.
  const std::unordered_map<std::string, CacheEntry>& process_cache() const {
    return monitor_.process_cache_;
  }
  std::optional<CacheEntry> cache_entry(int pid, uint64_t create_time) const {
    auto found =
        monitor_.process_cache_.find(std::to_string(pid) + "_" + std::to_string(create_time));
    if (found == monitor_.process_cache_.end()) return std::nullopt;
    return found->second;
  }
  std::set<std::string> scanning_files() const {
    std::lock_guard lock(monitor_.scan_lock_);
    return monitor_.scanning_files_;
  }

 private:
  ActiveDefenseMonitor& monitor_;
};

}  // namespace qorva
