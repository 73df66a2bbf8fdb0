#pragma once
// Exec refusal: the kernel holds an exec on a marked mount until it is answered. A program the
// checks find a threat is refused (the exec fails with EPERM), then quarantined; everything else
// is allowed. Every request is answered within the bound: one whose check is not done by then is
// allowed, and the active defense meets the process as before. Verdicts are kept by the file's
// identity, so an unchanged program costs one lookup; QORVA's own processes and the programs it
// starts are always allowed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "defense/file_guard.h"
#include "defense/guard_response.h"
#include "defense/keyed_pool.h"
#include "engines/check.h"
#include "platform/file_events.h"
#include "platform/file_identity.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {

struct ExecGuardOptions {
  std::chrono::milliseconds bound{250};
  size_t cache_limit = 4096;  // verdicts kept, the least recently used go first
  CheckLimits limits{2, 64, false};
  // True for QORVA's own processes and what they start; by default this process alone.
  std::function<bool(int pid)> own_process;
  // Asked before each piece of a check's read (tests slow a check with it).
  ReadCancelled pace;
};

class ExecGuard {
 public:
  ExecGuard(const EngineHolder& engines, const QuarantineHolder& store,
            GuardResponse::Notifier notify, ExecGuardOptions options = {});
  // Answers every request still held, allowed, and joins its threads.
  ~ExecGuard();
  ExecGuard(const ExecGuard&) = delete;
  ExecGuard& operator=(const ExecGuard&) = delete;

  // Answers the event's request now or, once its check is done, within the bound.
  void handle(const FileEvent& event);
  // Answers every request still held, allowed; later ones are allowed at once.
  void close();
  // What the user excluded runs unchecked.
  void set_exclusions(Exclusions exclusions);
  GuardResponse& response() { return response_; }

  struct Counts {
    size_t refused = 0;
    size_t timed_out = 0;  // allowed at the bound
    size_t from_cache = 0;
  };
  Counts counts() const;

 private:
  struct Held {
    std::shared_ptr<ExecRequest> request;
    std::string path;
    std::chrono::steady_clock::time_point deadline;
    bool answered = false;
  };
  struct Item {
    std::string key;  // the file's identity
    std::string path;
    std::shared_ptr<ExecRequest> request;  // the first: its file is the one read
  };
  struct Verdict {
    bool threat = false;
    std::list<std::string>::iterator age;
  };

  static std::string _key(const FileIdentity& identity);
  bool _own(int pid) const;
  void _check(Item& item);
  // The cached verdict: absent when none (or the engines changed since).
  std::optional<bool> _cached_locked(const std::string& key,
                                     const std::shared_ptr<const EngineSet>& set);
  void _remember_locked(const std::string& key, const std::shared_ptr<const EngineSet>& set,
                        bool threat);
  // Answers what `key` holds; true when one of them was refused.
  bool _answer_locked(const std::string& key, bool allow);
  void _watch_deadlines(std::stop_token stop);

  const EngineHolder& engines_;
  const ExecGuardOptions options_;
  GuardResponse response_;

  mutable std::mutex mutex_;  // guards what is held, the cache and the exclusions
  std::condition_variable held_changed_;
  std::unordered_map<std::string, std::vector<Held>> held_;  // by key
  bool closed_ = false;
  Exclusions exclusions_;
  bool stopping_ = false;                       // the deadline watch ends
  std::shared_ptr<const EngineSet> cache_set_;  // the set the verdicts were given by
  std::unordered_map<std::string, Verdict> cache_;
  std::list<std::string> ages_;  // most recent first
  std::atomic<size_t> refused_{0}, timed_out_{0}, from_cache_{0};

  KeyedPool<Item> pool_;
  std::jthread deadlines_;  // last: it ends first
};

}  // namespace qorva
