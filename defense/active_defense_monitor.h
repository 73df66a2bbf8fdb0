#pragma once
// The active defense: a loop thread sweeps the process list about every 10 ms, ends every
// Windows Installer process, and hands the executable of each process not looked at in the
// last minute to the monitor's pool of checks, which end and quarantine threats.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/stop_wait.h"
#include "common/user_texts.h"
#include "defense/check_pool.h"
#include "defense/interception.h"
#include "engines/check.h"
#include "platform/file_identity.h"
#include "platform/process.h"
#include "profile/user_lists.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {

class ActiveDefenseMonitor {
 public:
  using Notifier = std::function<bool(const std::string& title, const std::string& message,
                                      const std::optional<std::string>& icon_path)>;
  using Clock = std::function<double()>;  // wall-clock seconds

  struct CacheEntry {
    std::string reason;  // "system", "excluded", "no_file", "size_filter", "scanning"
    double time = 0;
  };

  // Each check uses the engine set current when it begins; a threat's executable goes to the
  // store once there is one.
  ActiveDefenseMonitor(const EngineHolder& engines, const QuarantineHolder& store, Notifier notify,
                       ProcessFacility& processes = system_processes(), CheckLimits limits = {});
  // Stops the loop and the checks and joins them: they use this object. Processes still
  // waiting for a check are not checked.
  ~ActiveDefenseMonitor();
  ActiveDefenseMonitor(const ActiveDefenseMonitor&) = delete;
  ActiveDefenseMonitor& operator=(const ActiveDefenseMonitor&) = delete;

  void set_log_callback(std::function<void(const std::string&)> callback);
  // A stopped threat, as a record for the page (the log line stays as it is).
  using Interception = qorva::Interception;
  void set_interception_callback(std::function<void(const Interception&)> callback);
  void start();
  void stop();
  void set_enabled(bool enabled);
  // The language of the balloons from now on (the log lines keep theirs).
  void set_language(Language language) { language_.store(language); }
  bool is_running() const { return running_.load() && enabled_.load(); }
  bool is_enabled() const { return enabled_.load(); }

  // Seams for tests and benchmarks; set before start().
  void set_clock(Clock clock);
  void set_icon_path(std::string icon_path);
  // QORVA's own programs, known by identity: the files at these paths when the monitor starts
  // (a file put at such a path later is checked like any other). A threat verdict on one of
  // them, or on this process, is logged once and left alone: a false positive on our own
  // program must not end the console or its tools. Default: the programs of this install.
  void set_own_programs(std::vector<std::string> paths);
  // What the user excluded: a process whose executable lies in an excluded folder or has an
  // excluded extension is left alone (recorded "excluded"), from the next sweep on. Files
  // the user allowed are the engines' matter (the holder's allowed digests).
  void set_exclusions(Exclusions exclusions);

 private:
  friend class ActiveDefenseMonitorTestPeer;

  bool _is_system_file(const std::string& file_path) const;
  void _terminate_msiexec();
  void _scan_single_file(const std::string& file_path, int pid);
  // The process check on the executable: read from `image` (opened through the process) when
  // given, else from the path. A path the system could not name is empty, and `name` (the
  // process's) stands for it in the lines.
  void _check_executable(const std::string& file_path, const std::string& name, int pid,
                         RegularFile* image);
  // How the checks tell executables apart: by path, or by the image's file where there is none.
  static std::string _executable_key(const std::string& file_path, const RegularFile* image);
  // `checked` is what the check read: the quarantine takes that file alone (absent when the
  // check read nothing, as for an .msi file). `name` stands for an empty path in the lines.
  void _handle_threat(const std::string& file_path, const std::string& threat_name,
                      const std::string& engine, int pid,
                      std::optional<double> score = std::nullopt,
                      const std::optional<CheckedFile>& checked = std::nullopt,
                      const std::string& name = {});
  void _monitor_loop(std::stop_token stop);
  // One sweep's process pass (steps 3 to 5 of the loop); the loop thread's alone.
  void _sweep();
  // Waits until no check waits or runs; false on time-out.
  bool _wait_for_checks(double seconds);

  void _log(const std::string& text);
  // Hands the process to the checks; false when there is no room for it now.
  bool _start_check(const std::string& path, const std::string& name, int pid,
                    std::optional<ProcessImage> image);
  // The process's image, or absent when it is not ours to read or did not open; throws
  // ProcessError(vanished).
  std::optional<ProcessImage> _open_image(int pid);
  void _end_process(int pid);
  // The balloon and the line for one Windows Installer process ended.
  void _installer_ended(int pid);
  // Reads the identities of the own programs (at start).
  void _learn_own_programs();
  // True when the verdict falls on QORVA itself: this process, or a file that is one of its
  // programs. The first such verdict for a program is logged.
  bool _spares_own_program(int pid, const std::string& file_path,
                           const std::optional<FileIdentity>& identity,
                           const std::string& threat_name);
  void _loop_ended();

  const EngineHolder& engines_;
  const QuarantineHolder& store_;
  Notifier notify_;
  ProcessFacility& processes_;
  Clock clock_;
  std::string icon_path_;

  std::atomic<Language> language_{Language::zh};  // of the balloons

  std::atomic<bool> enabled_{true};   // the protection switch
  std::atomic<bool> running_{false};  // a loop has been started and not stopped
  double monitor_interval_ = 0.01;    // seconds between sweeps
  std::unordered_map<std::string, CacheEntry> process_cache_;  // the loop thread's alone
  std::atomic<std::shared_ptr<const Exclusions>> exclusions_{std::make_shared<const Exclusions>()};
  double cache_timeout_ = 60;
  std::function<void(const std::string&)> log_callback_;
  std::function<void(const Interception&)> interception_callback_;
  std::mutex callback_mutex_;  // the callbacks are set from main and read from every thread
  std::set<std::string> scanning_files_;  // the executables whose check is under way
  std::mutex scan_lock_;                  // guards scanning_files_

  // The names the loop last read, by id and stamp, so a check's installer pass reads only the
  // entries the loop has not seen.
  std::mutex names_mutex_;
  std::unordered_map<int, std::pair<uint64_t, std::string>> names_;
  struct SweepMemo;
  std::unique_ptr<SweepMemo> memo_;  // the loop thread's: what the last sweep read

  std::mutex own_mutex_;  // guards the own programs, this process's id and what was told of them
  int own_pid_;           // this process's (a test of made-up ids names one none of them has)
  std::vector<std::string> own_program_paths_;
  std::vector<FileIdentity> own_programs_;
  std::set<std::pair<uint64_t, uint64_t>> own_told_;  // volume and file, or 0 and the pid

  std::mutex start_stop_mutex_;  // start/stop from the loader and the page at once
  std::mutex loops_mutex_;
  std::condition_variable loops_ended_;
  int loops_ = 0;   // loop threads started and not yet ended
  StopWait pause_;  // the loop's waits between sweeps
  // Declared last, so they end first, before what they use: the loop, then the checks it
  // hands processes to.
  CheckPool checks_;
  std::jthread monitor_thread_;  // the latest loop thread; it joins the one before it
};

}  // namespace qorva
