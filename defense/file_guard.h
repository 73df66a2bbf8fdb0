#pragma once
// File and download protection: a guard reads a watch's events on a thread of its own and hands
// each file written and closed, or moved into place, to a bounded pool of checks. A path waiting
// or being checked is not queued again (one written again while it is read is checked once more
// after); what the queue cannot take waits in a spill list, oldest first, and is checked as the
// queue drains. A threat goes to the quarantine at once; QORVA's own folders are never checked.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "defense/guard_response.h"
#include "defense/keyed_pool.h"
#include "engines/check.h"
#include "platform/digest.h"
#include "platform/file_events.h"
#include "platform/result.h"
#include "profile/user_lists.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {

struct FileGuardOptions {
  std::string source = "file";   // of the records: "file" or "download"
  std::string tag = "文件防护";  // of the lines
  // Downloads: every type of any size up to CHECK_MAX_BYTES, the model only for programs; the
  // browsers' in-progress names wait for their final one. Otherwise the scan's order: its size
  // window, its six extensions, and any file that begins as a program (MZ, ELF).
  bool every_type = false;
  // Never checked, with everything below them: QORVA's own writes.
  std::vector<std::string> own_folders;
  CheckLimits limits{2, 256, true};
  size_t spill_limit = 65536;
  // Takes the exec requests the watch hands on (the exec refusal); without it they are
  // allowed at once.
  std::function<void(const FileEvent& event)> exec;
  // Asked before each piece of a check's read (tests hold a check with it).
  ReadCancelled pace;
};

// Names a browser gives a download until it is whole.
bool is_in_progress_name(const std::string& path);

// A watch as opened, with the road it takes ("fanotify", "inotify", "windows").
struct OpenedWatch {
  std::unique_ptr<FileWatch> watch;
  std::string road;
};

class FileGuard {
 public:
  using OpenWatch = std::function<Result<OpenedWatch>()>;

  // `open_watch` makes the watch each time the guard is switched on; without one the guard is
  // not available.
  FileGuard(const EngineHolder& engines, const QuarantineHolder& store,
            GuardResponse::Notifier notify, FileGuardOptions options, OpenWatch open_watch);
  // Stops reading and joins the reader, then the checks (what still waits is dropped).
  ~FileGuard();
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;

  // Opens the watch and reads it, or closes it. A watch that cannot be opened is said once (the
  // line and problem()) and the guard stays off: false.
  bool set_enabled(bool on);
  bool is_enabled() const { return enabled_.load(); }
  // A watch can be had here (none failed to open so far).
  bool available() const;
  // The road of the open watch, or of the last one: "fanotify", "inotify", "windows"; empty
  // before the first.
  std::string road() const;
  // The first thing that went wrong with a watch, as said; empty when nothing did.
  std::string problem() const;

  // What the user excluded: never checked (files the user allowed are the engines' matter).
  void set_exclusions(Exclusions exclusions);
  GuardResponse& response() { return response_; }

  struct Counts {
    size_t checked = 0;  // read and judged
    size_t threats = 0;
    size_t not_checked = 0;  // could not be read
    size_t spilled = 0;      // waited in the spill list
    size_t lost = 0;         // the spill list was full too: said, never checked
  };
  Counts counts() const;
  // Waits until nothing waits, in the queue or the spill list, and no check runs (tests).
  bool wait_idle(std::chrono::duration<double> limit);
  // Hands events as a watch would (tests and benchmarks): what the reader does with a batch.
  void take(const std::vector<FileEvent>& events);

 private:
  struct Item {
    std::string key;  // the path
  };

  void _read(std::stop_token stop, FileWatch* watch);
  void _take(const FileEvent& event);
  void _offer(std::string path);
  // Moves what the spill list holds into the queue while it has room.
  void _refill();
  void _check(const std::string& path);
  void _problem(const std::string& text);
  void _close_watch();

  const EngineHolder& engines_;
  const FileGuardOptions options_;
  const OpenWatch open_watch_;
  GuardResponse response_;
  std::atomic<bool> enabled_{false};

  mutable std::mutex state_mutex_;  // guards the exclusions, the road and the problems
  Exclusions exclusions_;
  std::string road_;
  std::string problem_;
  bool open_failed_ = false;
  std::set<std::string> problems_told_;

  std::mutex spill_mutex_;  // guards the spill list and its episode
  std::deque<std::string> spill_;
  std::unordered_set<std::string> spilled_;
  size_t episode_spilled_ = 0, episode_lost_ = 0;

  std::atomic<size_t> checked_{0}, threats_{0}, not_checked_{0}, spilled_count_{0}, lost_{0};

  std::mutex switch_mutex_;  // one switch at a time; guards the watch
  std::unique_ptr<FileWatch> watch_;
  // Declared last, so they end first: the reader, which offers to the checks.
  KeyedPool<Item> pool_;
  std::jthread reader_;
};

}  // namespace qorva
