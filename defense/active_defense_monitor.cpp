// The monitor's loop and its sweep. A sweep reads the /proc folder once for both passes (the
// Windows Installer pass and the new-process pass) and the details only of entries it has not
// seen; with the kernel's process events it skips sweeps in which nothing can be new.
#include "defense/active_defense_monitor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "common/stop_wait.h"
#include "common/text.h"
#include "common/user_texts.h"
#include "platform/file_chunks.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/time_text.h"

namespace qorva {

namespace {

constexpr const char* BALLOON_TITLE = "QORVA Security";
constexpr int YOUNG_SWEEPS = 50;
// With events the whole list is still read now and then, in case the kernel dropped some.
constexpr int FULL_EVERY = 100;
constexpr const char* MSIEXEC_NAME = "msiexec.exe";
constexpr const char* MSIEXEC_PATH = "c:\\windows\\system32\\msiexec.exe";

constexpr std::array<const char*, 9> WINDOWS_SYSTEM_FOLDERS = {"C:\\Windows\\System32",
                                                               "C:\\Windows\\SysWOW64",
                                                               "C:\\Windows\\System",
                                                               "C:\\Program Files\\Microsoft",
                                                               "C:\\Program Files (x86)\\Microsoft",
                                                               "C:\\Windows\\Microsoft.NET",
                                                               "C:\\Windows\\WinSxS",
                                                               "C:\\ProgramData\\Microsoft",
                                                               "C:\\Windows\\Installer"};

void write_line(const std::string& text) {
  log_line("进程防护", text);
}

bool is_windows_installer(const std::string& name, const std::string& path) {
  return ascii_lower(name) == MSIEXEC_NAME && ascii_lower(path) == MSIEXEC_PATH;
}

}  // namespace

// What the last sweep read, so that an entry seen before costs nothing.
struct ActiveDefenseMonitor::SweepMemo {
  struct Known {
    uint64_t stamp = 0;
    std::string name;
    uint64_t create_time = 0;
    bool never_has_exe = false;         // a kernel thread or a zombie
    std::string exe;                    // the image it was looked at with
    int young_sweeps = 0;               // sweeps left in which its image is read again
    std::optional<FileIdentity> image;  // that image's file (all there is of one without a name)
    bool image_closed = false;          // it had no name and its image would not open
  };
  bool first_sweep = true;
  std::unordered_map<int, Known> by_pid;
  std::unique_ptr<ProcessEvents> events;
  bool events_tried = false;
  int since_full = 0;           // sweeps since the whole list was read
  double next_expiry = -1e300;  // no cache entry expires before this time
  std::vector<int> retry;       // to be looked at again in the next sweep
  std::vector<int> installers;  // Windows Installer processes found last sweep
  std::set<int> young;          // processes whose image is still read again
};

ActiveDefenseMonitor::ActiveDefenseMonitor(const EngineHolder& engines,
                                           const QuarantineHolder& store, Notifier notify,
                                           ProcessFacility& processes, CheckLimits limits)
    : engines_(engines),
      store_(store),
      notify_(std::move(notify)),
      processes_(processes),
      clock_(wall_seconds),
      memo_(std::make_unique<SweepMemo>()),
      own_pid_(current_process_id()),
      checks_(
          [this](ProcessCheck& process) {
            if (!enabled_) return;
            _check_executable(process.path,
                              process.path.empty() ? process.name : file_name_of(process.path),
                              process.pid, process.image ? &process.image->file : nullptr);
          },
          limits) {
  try {
    icon_path_ = icon_path();
    own_program_paths_ = InstallPaths::under(install_root()).programs();
  } catch (const std::exception&) {
    // no install folder known: balloons go without an icon, no program is known as ours
  }
}

ActiveDefenseMonitor::~ActiveDefenseMonitor() {
  running_ = false;
  // The loop first: it hands processes to the checks, which end with their pool after it.
  if (monitor_thread_.joinable()) {
    monitor_thread_.request_stop();
    pause_.wake();
    monitor_thread_.join();
  }
}

void ActiveDefenseMonitor::set_log_callback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(callback_mutex_);
  log_callback_ = std::move(callback);
}

void ActiveDefenseMonitor::set_interception_callback(
    std::function<void(const Interception&)> callback) {
  std::lock_guard lock(callback_mutex_);
  interception_callback_ = std::move(callback);
}

void ActiveDefenseMonitor::set_clock(Clock clock) {
  clock_ = std::move(clock);
}
void ActiveDefenseMonitor::set_icon_path(std::string icon_path) {
  icon_path_ = std::move(icon_path);
}
void ActiveDefenseMonitor::set_own_programs(std::vector<std::string> paths) {
  std::lock_guard lock(own_mutex_);
  own_program_paths_ = std::move(paths);
}

void ActiveDefenseMonitor::_learn_own_programs() {
  std::lock_guard lock(own_mutex_);
  own_programs_.clear();
  for (const std::string& path : own_program_paths_) {
    // Not installed here (a tool left out, or a test's install): nothing to spare.
    if (const Result<RegularFile> file = RegularFile::open(path); file.ok()) {
      own_programs_.push_back(file->identity());
    }
  }
}

bool ActiveDefenseMonitor::_spares_own_program(int pid, const std::string& file_path,
                                               const std::optional<FileIdentity>& identity,
                                               const std::string& threat_name) {
  std::pair<uint64_t, uint64_t> key{0, static_cast<uint64_t>(pid)};
  {
    std::lock_guard lock(own_mutex_);
    const bool program = identity && std::any_of(own_programs_.begin(), own_programs_.end(),
                                                 [&](const FileIdentity& own) {
                                                   return same_content(own, *identity);
                                                 });
    if (!program && pid != own_pid_) return false;
    if (program) key = {identity->volume, identity->file};
    if (!own_told_.insert(key).second) return true;
  }
  log_line("进程防护", "QORVA 自身程序被判为威胁, 不予处理: " + file_path + " - " + threat_name);
  return true;
}

void ActiveDefenseMonitor::_log(const std::string& text) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = log_callback_;
  }
  if (!callback) return;
  try {
    callback(text);
  } catch (const std::exception&) {
    // the console's sink does not throw; a test's might, and no sweep or check may end of it
  }
}

void ActiveDefenseMonitor::start() {
  {
    std::lock_guard lock(start_stop_mutex_);
    if (running_) return;
    _learn_own_programs();
    running_ = true;
    // A loop that was stopped may still be ending its sweep: the new one waits for it, so
    // that one loop at a time owns the cache.
    std::jthread previous = std::move(monitor_thread_);
    previous.request_stop();
    pause_.wake();
    {
      std::lock_guard count(loops_mutex_);
      loops_++;
    }
    try {
      monitor_thread_ =
          std::jthread([this, previous = std::move(previous)](std::stop_token stop) mutable {
            if (previous.joinable()) previous.join();
            if (!stop.stop_requested()) {
              try {
                _monitor_loop(stop);
              } catch (...) {
                // the loop writes its own failures; nothing may end the thread otherwise
              }
            }
            _loop_ended();
          });
    } catch (const std::system_error& e) {
      _loop_ended();
      running_ = false;
      write_line(std::string("监控错误: ") + e.what());
      return;
    }
  }
  _log("[进程防护] 已启动");
}

void ActiveDefenseMonitor::_loop_ended() {
  {
    std::lock_guard count(loops_mutex_);
    loops_--;
  }
  loops_ended_.notify_all();
}

void ActiveDefenseMonitor::stop() {
  {
    std::lock_guard lock(start_stop_mutex_);
    running_ = false;
    monitor_thread_.request_stop();
    pause_.wake();
  }
  {
    std::unique_lock lock(loops_mutex_);
    loops_ended_.wait_for(lock, std::chrono::seconds(1), [&] { return loops_ == 0; });
  }
  _log("[进程防护] 已停止");
}

void ActiveDefenseMonitor::set_exclusions(Exclusions exclusions) {
  exclusions_.store(std::make_shared<const Exclusions>(std::move(exclusions)));
}

void ActiveDefenseMonitor::set_enabled(bool value) {
  enabled_ = value;
  if (value) {
    start();
  } else {
    stop();
  }
  _log(value ? "[进程防护] 已启用" : "[进程防护] 已禁用");
}

bool ActiveDefenseMonitor::_is_system_file(const std::string& file_path) const {
  if (file_path.empty()) return true;
  std::string lower = ascii_lower(file_path);
  for (const char* folder : WINDOWS_SYSTEM_FOLDERS) {
    if (lower.find(ascii_lower(folder)) != std::string::npos) return true;
  }
  // A folder named windows at any depth is a system folder on either system (a Wine prefix
  // holds one on Linux; Windows takes either separator).
  if (lower.find("\\windows\\") != std::string::npos) return true;
  if (lower.find("/windows/") != std::string::npos) return true;
  return in_operating_system_folders(file_path);
}

namespace {

struct Named {
  int pid;
  std::string name;
};

}  // namespace

// Ends every Windows Installer process among `named`; gives the ids of those found.
static std::vector<int> end_installers(ProcessFacility& processes, const std::vector<Named>& named,
                                       const std::function<void(int)>& ended) {
  std::vector<int> found;
  for (const auto& p : named) {
    if (p.name.empty() || ascii_lower(p.name) != MSIEXEC_NAME) continue;
    try {
      std::string path = processes.exe_path(p.pid);
      if (path.empty() || !is_windows_installer(p.name, path)) continue;
      found.push_back(p.pid);
      auto handle = processes.open(p.pid);
      handle->terminate();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (handle->is_running()) handle->kill();
      ended(p.pid);
    } catch (const ProcessError&) {
      // gone or not ours to end: passed over
    }
  }
  return found;
}

void ActiveDefenseMonitor::_installer_ended(int pid) {
  if (notify_) {
    try {
      notify_(BALLOON_TITLE, user_text(language_.load(), UserText::installer_ended), icon_path_);
    } catch (const std::exception&) {
      // a balloon that cannot be shown is the notifier's matter; the line follows
    }
  }
  _log("[进程防护] 已终止 msiexec.exe (PID: " + std::to_string(pid) + ")");
}

void ActiveDefenseMonitor::_terminate_msiexec() {
  try {
    std::vector<Named> named;
    std::vector<ProcessEntry> unknown;
    {
      auto entries = processes_.list_entries();
      std::lock_guard lock(names_mutex_);
      for (const auto& e : entries) {
        auto known = names_.find(e.pid);
        if (e.stamp != 0 && known != names_.end() && known->second.first == e.stamp) {
          named.push_back({e.pid, known->second.second});
        } else {
          unknown.push_back(e);
        }
      }
    }
    for (const auto& e : unknown) {
      try {
        named.push_back({e.pid, processes_.describe(e.pid, false).name});
      } catch (const ProcessError&) {
      }
    }
    end_installers(processes_, named, [this](int pid) { _installer_ended(pid); });
  } catch (const std::exception& e) {
    write_line(std::string("终止 msiexec 失败: ") + e.what());
  }
}

void ActiveDefenseMonitor::_monitor_loop(std::stop_token stop) {
  // Straight to standard output, like every "written" line.
  write_line("监控线程已启动");
  memo_->since_full = FULL_EVERY;  // processes started while off are looked at now
  const auto idle = std::chrono::milliseconds(10);
  while (running_ && !stop.stop_requested()) {
    if (!enabled_) {
      pause_.sleep_for(stop, idle);
      continue;
    }
    try {
      _sweep();
      pause_.sleep_for(stop, std::chrono::duration<double>(monitor_interval_));
    } catch (const std::exception& e) {
      write_line(std::string("监控错误: ") + e.what());
      pause_.sleep_for(stop, idle);
    }
  }
}

void ActiveDefenseMonitor::_sweep() {
  SweepMemo& memo = *memo_;
  if (!memo.events_tried) {
    memo.events_tried = true;
    memo.events = processes_.watch_events();
  }
  double now = clock_();
  std::set<int> targets;  // with exact events: the only processes a sweep must look at
  if (now > memo.next_expiry) {
    // Entries are made at the sweep's time, so the oldest tells when the next one expires.
    double oldest = 1e300;
    for (auto it = process_cache_.begin(); it != process_cache_.end();) {
      if (now - it->second.time > cache_timeout_) {
        targets.insert(std::atoi(it->first.c_str()));  // the key begins with the pid
        it = process_cache_.erase(it);
      } else {
        oldest = std::min(oldest, it->second.time);
        ++it;
      }
    }
    memo.next_expiry = oldest + cache_timeout_;
  }
  const std::shared_ptr<const Exclusions> excluded = exclusions_.load();
  auto record = [&](const std::string& key, const char* reason) {
    process_cache_[key] = {reason, now};
    memo.next_expiry = std::min(memo.next_expiry, now + cache_timeout_);
  };

  ProcessChanges changes;
  if (memo.events) {
    changes = memo.events->changes();
  } else {
    changes.any = true;
  }
  for (int pid : changes.pids) {
    // New, or a new image under the same key: the process is looked at again.
    auto known = memo.by_pid.find(pid);
    if (known != memo.by_pid.end()) {
      process_cache_.erase(std::to_string(pid) + "_" + std::to_string(known->second.create_time));
      memo.by_pid.erase(known);
    }
    targets.insert(pid);
  }

  bool full = !memo.events || memo.first_sweep || (changes.any && !changes.exact) ||
              ++memo.since_full >= FULL_EVERY;
  std::unordered_map<int, SweepMemo::Known> seen;
  std::vector<Named> named;
  bool names_changed = false;
  const size_t known_before = memo.by_pid.size();
  auto describe_into = [&](int pid, uint64_t stamp, SweepMemo::Known* before) {
    names_changed = true;
    ProcessInfo info = processes_.describe(pid, false);
    // A process seen young may still be between fork and exec: its image is read again for a
    // while (exact events tell of the exec instead).
    SweepMemo::Known fresh{stamp,
                           info.name,
                           info.create_time,
                           info.kernel_thread || info.zombie,
                           "",
                           memo.first_sweep || (memo.events && changes.images) ? 0 : YOUNG_SWEEPS,
                           std::nullopt,
                           false};
    if (before && before->create_time == info.create_time) {
      fresh.exe = before->exe;  // the same process, only unstamped
      fresh.young_sweeps = before->young_sweeps;
      fresh.image = before->image;
      fresh.image_closed = before->image_closed;
    }
    if (fresh.young_sweeps > 0) memo.young.insert(pid);
    seen[pid] = std::move(fresh);
  };

  if (full) {
    memo.since_full = 0;
    std::vector<ProcessEntry> entries;
    try {
      entries = processes_.list_entries();
    } catch (const std::exception& e) {
      // Both passes would have failed to take their list; what the events told is read
      // from the whole list next time.
      write_line(std::string("终止 msiexec 失败: ") + e.what());
      memo.since_full = FULL_EVERY;
      throw;
    }
    seen.reserve(entries.size());
    for (const auto& e : entries) {
      auto known = memo.by_pid.find(e.pid);
      SweepMemo::Known* before = known == memo.by_pid.end() ? nullptr : &known->second;
      try {
        if (e.stamp != 0 && before && before->stamp == e.stamp) {
          seen.emplace(e.pid, *before);
        } else {
          describe_into(e.pid, e.stamp, before);
        }
      } catch (const std::exception&) {
        continue;  // gone meanwhile
      }
      named.push_back({e.pid, seen[e.pid].name});
    }
  } else {
    for (int pid : memo.retry) targets.insert(pid);
    for (int pid : memo.installers) targets.insert(pid);
    targets.insert(memo.young.begin(), memo.young.end());
    if (targets.empty()) return;  // nothing started, changed, expired or left to retry
    seen.swap(memo.by_pid);       // worked on in place, handed back at the end
    for (int pid : targets) {
      auto known = seen.find(pid);
      try {
        if (known == seen.end()) describe_into(pid, 0, nullptr);
        named.push_back({pid, seen[pid].name});
      } catch (const std::exception&) {
        seen.erase(pid);
        names_changed = true;
      }
    }
  }
  // What was left to try again goes first: a process that found no room among the checks is
  // not kept waiting by the new ones that keep coming.
  if (!memo.retry.empty()) {
    const std::set<int> again(memo.retry.begin(), memo.retry.end());
    std::stable_partition(named.begin(), named.end(),
                          [&](const Named& p) { return again.count(p.pid) > 0; });
  }
  memo.retry.clear();

  // The Windows Installer pass; one that survives is looked for again next sweep.
  try {
    memo.installers = end_installers(processes_, named, [this](int pid) { _installer_ended(pid); });
  } catch (const std::exception& e) {
    write_line(std::string("终止 msiexec 失败: ") + e.what());
  }

  for (const auto& p : named) {
    auto& known = seen[p.pid];
    try {
      if (known.never_has_exe || p.name.empty()) continue;
      bool young = known.young_sweeps > 0;
      if (young) known.young_sweeps--;
      std::string key = std::to_string(p.pid) + "_" + std::to_string(known.create_time);
      std::string path;
      std::optional<ProcessImage> image;
      if (process_cache_.count(key)) {
        if (!young) continue;
        path = processes_.exe_path(p.pid);
        if (path.empty()) {
          // No name to compare: a new image shows as another file.
          image = _open_image(p.pid);
          if (!image || (known.image && same_content(*known.image, image->file.identity())))
            continue;
        } else if (path == known.exe) {
          continue;
        }
        process_cache_.erase(key);  // it took a new image after it was looked at
      } else {
        path = processes_.exe_path(p.pid);
      }
      if (path.empty() && !image) {
        // No path: another user's process, whose image stays closed to us (tried once: its
        // path is read again with the whole list, and opens once its credentials change); or
        // an executable too deep for the system to name, which is read through the process.
        if (known.image_closed) continue;
        image = _open_image(p.pid);
        if (!image) {
          known.image_closed = true;
          continue;
        }
      }
      known.exe = path;
      if (!path.empty() && _is_system_file(path)) {
        record(key, "system");
        continue;
      }
      if (!path.empty() && excluded->excludes_file(path)) {
        record(key, "excluded");
        continue;
      }
      if (!image) image = _open_image(p.pid);
      uint64_t size = 0;
      if (image) {
        known.image = image->file.identity();
        size = image->file.size();
      } else {
        // The image did not open through the process: the path tells what stands there.
        const PathInfo file = path_info(path);
        if (file.kind == PathKind::missing) {
          if (name_taken(path)) {
            memo.retry.push_back(p.pid);  // something is there, its size unreadable: next sweep
          } else {
            record(key, "no_file");
          }
          continue;
        }
        size = file.size;
      }
      if (!PROCESS_ORDER.takes_size(size)) {
        record(key, "size_filter");
        continue;
      }
      if (_start_check(path, p.name, p.pid, std::move(image))) {
        record(key, "scanning");
      } else {
        memo.retry.push_back(p.pid);  // no room among the checks: handed on next sweep
      }
    } catch (const ProcessError& e) {
      if (e.kind() != ProcessErrorKind::vanished) memo.retry.push_back(p.pid);
    } catch (const std::exception&) {
      memo.retry.push_back(p.pid);  // any other failure with one process: next sweep
    }
  }
  if (names_changed || seen.size() != known_before) {
    std::lock_guard lock(names_mutex_);
    names_.clear();
    for (const auto& [pid, known] : seen) names_[pid] = {known.stamp, known.name};
  }
  for (auto it = memo.young.begin(); it != memo.young.end();) {
    auto known = seen.find(*it);
    it = known == seen.end() || known->second.young_sweeps <= 0 ? memo.young.erase(it) : ++it;
  }
  memo.by_pid = std::move(seen);
  memo.first_sweep = false;
}

std::optional<ProcessImage> ActiveDefenseMonitor::_open_image(int pid) {
  try {
    return processes_.open_image(pid);
  } catch (const ProcessError& e) {
    if (e.kind() == ProcessErrorKind::vanished) throw;
    return std::nullopt;  // not ours to read
  } catch (const std::system_error&) {
    return std::nullopt;  // the file did not open: the path is looked at instead
  }
}

bool ActiveDefenseMonitor::_start_check(const std::string& path, const std::string& name, int pid,
                                        std::optional<ProcessImage> image) {
  std::string key = _executable_key(path, image ? &image->file : nullptr);
  return checks_.offer({std::move(key), path, name, pid, std::move(image)}) !=
         CheckPool::Offer::no_room;
}

bool ActiveDefenseMonitor::_wait_for_checks(double seconds) {
  return checks_.wait_idle(std::chrono::duration<double>(seconds));
}

}  // namespace qorva
