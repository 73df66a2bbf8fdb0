// The monitor's loop and its sweep. A sweep reads the /proc folder once for both passes (the
// Windows Installer pass and the new-process pass) and the details only of entries it has not
// seen; with the kernel's process events it skips sweeps in which nothing can be new.
#include "defense/active_defense_monitor.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "common/text.h"
#include "common/time_text.h"
#include "platform/install_paths.h"

namespace qorva {

namespace {

constexpr uint64_t MIN_SIZE = 1024;
constexpr uint64_t MAX_SIZE = 52428800;
constexpr const char* BALLOON_TITLE = "QORVA Security";
constexpr int YOUNG_SWEEPS = 50;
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

// The operating system's own folders on Linux, matched at the start of the path as the kernel
// gives it. /usr/local/ holds what an administrator installed by hand, so it is checked.
constexpr std::array<const char*, 7> LINUX_SYSTEM_FOLDERS = {
    "/usr/", "/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"};
constexpr const char* LINUX_LOCAL_FOLDER = "/usr/local/";

void write_line(const std::string& text) {
  log_line("进程防护", text);
}

bool is_windows_installer(const std::string& name, const std::string& path) {
  return ascii_lower(name) == MSIEXEC_NAME && ascii_lower(path) == MSIEXEC_PATH;
}

}  // namespace

void StopEvent::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  changed_.notify_all();
}

void StopEvent::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool StopEvent::wait(double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return flag_.load(); });
}

bool ActiveDefenseMonitor::LoopThread::wait_for(double seconds) {
  std::unique_lock lock(mutex_);
  return done_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done_; });
}

void ActiveDefenseMonitor::LoopThread::finish() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
}

// Lives as long as the last thread that uses the monitor, so the destructor can wait for them.
struct ActiveDefenseMonitor::Shared {
  std::mutex mutex;
  std::condition_variable idle;
  int loops = 0;
  int checks = 0;
  std::atomic<uint64_t> generation{0};
  std::mutex loop_owner;  // held by the one loop that sweeps; the cache is its alone
};

// What the last sweep read, so that an entry seen before costs nothing.
struct ActiveDefenseMonitor::SweepMemo {
  struct Known {
    uint64_t stamp = 0;
    std::string name;
    uint64_t create_time = 0;
    bool never_has_exe = false;  // a kernel thread or a zombie
    std::string exe;             // the image it was looked at with
    int young_sweeps = 0;        // sweeps left in which its image is read again
  };
  bool first_sweep = true;
  std::unordered_map<int, Known> by_pid;
  std::unique_ptr<ProcessEvents> events;
  bool events_tried = false;
  bool look_again = true;  // something of the last sweep must be retried
};

ActiveDefenseMonitor::ActiveDefenseMonitor(Engines& engines, Notifier notify,
                                           ProcessFacility& processes)
    : engines_(engines),
      notify_(std::move(notify)),
      processes_(processes),
      clock_(wall_seconds),
      shared_(std::make_shared<Shared>()),
      memo_(std::make_unique<SweepMemo>()) {
  try {
    icon_path_ = ICON_PATH();
  } catch (const std::exception&) {
    // no install folder known: balloons go without an icon
  }
}

ActiveDefenseMonitor::~ActiveDefenseMonitor() {
  running = false;
  shared_->generation++;
  _stop_event.set();
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return shared_->loops == 0 && shared_->checks == 0; });
}

void ActiveDefenseMonitor::set_log_callback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(callback_mutex_);
  log_callback = std::move(callback);
}

void ActiveDefenseMonitor::set_clock(Clock clock) {
  clock_ = std::move(clock);
}
void ActiveDefenseMonitor::set_icon_path(std::string icon_path) {
  icon_path_ = std::move(icon_path);
}

void ActiveDefenseMonitor::_log(const std::string& text) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = log_callback;
  }
  if (!callback) return;
  try {
    callback(text);
  } catch (...) {
    // the console's sink does not throw; a test's might, and no thread may die of it
  }
}

void ActiveDefenseMonitor::start() {
  {
    std::lock_guard lock(start_stop_mutex_);
    if (running) return;
    running = true;
    _stop_event.clear();
    uint64_t mine = ++shared_->generation;
    auto record = std::make_shared<LoopThread>();
    monitor_thread = record;
    {
      std::lock_guard count(shared_->mutex);
      shared_->loops++;
    }
    auto shared = shared_;
    try {
      std::thread([this, shared, mine, record] {
        {
          // A loop still ending after a stop keeps the cache until it is done.
          std::lock_guard owner(shared->loop_owner);
          if (shared->generation == mine) {
            try {
              _monitor_loop();
            } catch (...) {
            }
          }
        }
        record->finish();
        std::lock_guard count(shared->mutex);
        shared->loops--;
        shared->idle.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      std::lock_guard count(shared_->mutex);
      shared_->loops--;
      running = false;
      write_line(std::string("监控错误: ") + e.what());
      return;
    }
  }
  _log("[进程防护] 已启动");
}

void ActiveDefenseMonitor::stop() {
  std::shared_ptr<LoopThread> record;
  {
    std::lock_guard lock(start_stop_mutex_);
    running = false;
    _stop_event.set();
    record = monitor_thread;
  }
  if (record) record->wait_for(1.0);
  _log("[进程防护] 已停止");
}

void ActiveDefenseMonitor::set_enabled(bool value) {
  enabled = value;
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
  if (lower.find("\\windows\\") != std::string::npos) return true;
  if (file_path.starts_with(LINUX_LOCAL_FOLDER)) return false;
  for (const char* folder : LINUX_SYSTEM_FOLDERS) {
    if (file_path.starts_with(folder)) return true;
  }
  return false;
}

namespace {

struct Named {
  int pid;
  std::string name;
};

}  // namespace

// Ends every Windows Installer process among `named`; true when one was found.
static bool end_installers(ProcessFacility& processes, const std::vector<Named>& named,
                           const std::function<void(int)>& ended) {
  bool found = false;
  for (const auto& p : named) {
    if (p.name.empty() || ascii_lower(p.name) != MSIEXEC_NAME) continue;
    try {
      std::string path = processes.exe_path(p.pid);
      if (path.empty() || !is_windows_installer(p.name, path)) continue;
      found = true;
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

void ActiveDefenseMonitor::_terminate_msiexec() {
  try {
    std::vector<Named> named;
    for (const auto& e : processes_.list_entries()) {
      try {
        named.push_back({e.pid, processes_.describe(e.pid, false).name});
      } catch (const ProcessError&) {
      }
    }
    end_installers(processes_, named, [&](int pid) {
      if (notify_) {
        try {
          notify_(BALLOON_TITLE, "进程已终止", icon_path_);
        } catch (...) {
        }
      }
      _log("[进程防护] 已终止 msiexec.exe (PID: " + std::to_string(pid) + ")");
    });
  } catch (const std::exception& e) {
    write_line(std::string("终止 msiexec 失败: ") + e.what());
  }
}

void ActiveDefenseMonitor::_monitor_loop() {
  // Straight to standard output, like every "written" line.
  write_line("监控线程已启动");
  uint64_t mine = shared_->generation;
  memo_->look_again = true;  // processes started while off are looked at now
  while (running && !_stop_event.is_set() && shared_->generation == mine) {
    if (!enabled) {
      _stop_event.wait(0.01);
      continue;
    }
    try {
      _sweep();
      _stop_event.wait(monitor_interval);
    } catch (const std::exception& e) {
      write_line(std::string("监控错误: ") + e.what());
      _stop_event.wait(0.01);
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
  bool expired = false;
  for (auto it = process_cache.begin(); it != process_cache.end();) {
    if (now - it->second.time > cache_timeout) {
      it = process_cache.erase(it);
      expired = true;
    } else {
      ++it;
    }
  }
  // Nothing started, nothing changed its image, nothing expired, nothing to retry: the list
  // would show nothing new. Events are drained every sweep so they never pile up.
  std::vector<int> renamed;
  bool changed = !memo.events || memo.events->changed(renamed);
  for (int pid : renamed) {
    // A new image under the same key: the process is looked at again.
    auto known = memo.by_pid.find(pid);
    if (known == memo.by_pid.end()) continue;
    process_cache.erase(std::to_string(pid) + "_" + std::to_string(known->second.create_time));
    memo.by_pid.erase(known);
  }
  if (!changed && !expired && !memo.look_again) return;
  memo.look_again = false;

  std::vector<ProcessEntry> entries;
  try {
    entries = processes_.list_entries();
  } catch (const std::exception& e) {
    // Both passes would have failed to take their list.
    write_line(std::string("终止 msiexec 失败: ") + e.what());
    memo.look_again = true;
    throw;
  }

  std::unordered_map<int, SweepMemo::Known> seen;
  std::vector<Named> named;
  seen.reserve(entries.size());
  for (const auto& e : entries) {
    auto known = memo.by_pid.find(e.pid);
    if (e.stamp != 0 && known != memo.by_pid.end() && known->second.stamp == e.stamp) {
      seen.emplace(e.pid, known->second);
    } else {
      try {
        ProcessInfo info = processes_.describe(e.pid, false);
        // A process seen young may still be between fork and exec: its image is read again
        // for a while (the kernel's events say so exactly where they are to be had).
        SweepMemo::Known fresh{e.stamp,
                               info.name,
                               info.create_time,
                               info.kernel_thread || info.zombie,
                               "",
                               memo.first_sweep || memo.events ? 0 : YOUNG_SWEEPS};
        if (known != memo.by_pid.end() && known->second.create_time == info.create_time) {
          fresh.exe = known->second.exe;  // the same process, only unstamped
          fresh.young_sweeps = known->second.young_sweeps;
        }
        seen.emplace(e.pid, std::move(fresh));
      } catch (const ProcessError&) {
        continue;
      } catch (const std::exception&) {
        continue;
      }
    }
    named.push_back({e.pid, seen[e.pid].name});
  }

  // The Windows Installer pass; one that survives is looked for again next sweep.
  try {
    if (end_installers(processes_, named, [&](int pid) {
          if (notify_) {
            try {
              notify_(BALLOON_TITLE, "进程已终止", icon_path_);
            } catch (...) {
            }
          }
          _log("[进程防护] 已终止 msiexec.exe (PID: " + std::to_string(pid) + ")");
        })) {
      memo.look_again = true;
    }
  } catch (const std::exception& e) {
    write_line(std::string("终止 msiexec 失败: ") + e.what());
  }

  for (const auto& p : named) {
    auto& known = seen[p.pid];
    try {
      if (known.never_has_exe || p.name.empty()) continue;
      std::string key = std::to_string(p.pid) + "_" + std::to_string(known.create_time);
      std::string path;
      if (process_cache.count(key)) {
        if (known.young_sweeps <= 0) continue;
        known.young_sweeps--;
        path = processes_.exe_path(p.pid);
        if (path.empty() || path == known.exe) continue;
        process_cache.erase(key);  // it took a new image after it was looked at
      } else {
        path = processes_.exe_path(p.pid);
      }
      if (path.empty()) {
        memo.look_again = true;  // access denied or between images: try again next sweep
        continue;
      }
      known.exe = path;
      if (_is_system_file(path)) {
        process_cache[key] = {"system", now};
        continue;
      }
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
          process_cache[key] = {"no_file", now};
        } else {
          memo.look_again = true;  // the size cannot be read: looked at again next sweep
        }
        continue;
      }
      uint64_t size = static_cast<uint64_t>(st.st_size);
      if (size > MAX_SIZE || size < MIN_SIZE) {
        process_cache[key] = {"size_filter", now};
        continue;
      }
      process_cache[key] = {"scanning", now};
      try {
        _start_check(path, p.pid);
      } catch (...) {
        process_cache.erase(key);
        memo.look_again = true;
      }
    } catch (const std::exception&) {
      memo.look_again = true;  // vanished, denied or a zombie: passed over
    }
  }
  memo.by_pid = std::move(seen);
  memo.first_sweep = false;
}

void ActiveDefenseMonitor::_start_check(const std::string& path, int pid) {
  auto shared = shared_;
  {
    std::lock_guard count(shared->mutex);
    shared->checks++;
  }
  try {
    std::thread([this, shared, path, pid] {
      try {
        _scan_single_file(path, pid);
      } catch (...) {
      }
      std::lock_guard count(shared->mutex);
      shared->checks--;
      shared->idle.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard count(shared->mutex);
    shared->checks--;
    shared->idle.notify_all();
    throw;
  }
}

bool ActiveDefenseMonitor::_wait_for_checks(double seconds) {
  std::unique_lock lock(shared_->mutex);
  return shared_->idle.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return shared_->checks == 0; });
}

}  // namespace qorva
