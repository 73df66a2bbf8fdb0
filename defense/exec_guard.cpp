/*
 * Decides whether a program about to run may do so, by checking its file while the exec is held.
 * handle() answers at once where a kept verdict, an exclusion or the process itself settles it;
 * otherwise it parks the request under the file's key and offers the first one for that key to the
 * pool. _check() judges the file, keeps the verdict and answers all that is parked there, while
 * _watch_deadlines() allows whatever reaches its bound first. Both work on the parked requests
 * under one mutex, and the answered flag keeps the later of the two from answering again. A check
 * that fails or finds no room ends in an allow.
 */
#include "defense/exec_guard.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/process.h"

namespace qorva {

ExecGuard::ExecGuard(const EngineHolder& engines, const QuarantineHolder& store,
                     GuardResponse::Notifier notify, ExecGuardOptions options)
    : engines_(engines),
      options_(std::move(options)),
      response_(store, std::move(notify), "文件防护"),
      pool_([this](Item& item) { _check(item); }, options_.limits),
      deadlines_([this](std::stop_token stop) { _watch_deadlines(stop); }) {}

ExecGuard::~ExecGuard() {
  close();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The watch may be in a wait without a deadline, which a stop request alone does not end, so the
  // flag is set under the lock and then notified.
  held_changed_.notify_all();
  deadlines_.request_stop();
  deadlines_.join();
}

void ExecGuard::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [key, held] : held_) {
    for (Held& h : held) {
      if (!h.answered) h.request->allow();
      h.answered = true;
    }
  }
  // A check still under way has its own share of its request; when it finishes it finds nothing
  // held, so it refuses and quarantines nothing.
  held_.clear();
}

void ExecGuard::set_exclusions(Exclusions exclusions) {
  std::lock_guard lock(mutex_);
  exclusions_ = std::move(exclusions);
}

ExecGuard::Counts ExecGuard::counts() const {
  return {refused_.load(), timed_out_.load(), from_cache_.load()};
}

// Size and both times are part of the key, so a file changed in place gets a new key and is
// checked again. The colons keep volume 1, file 23 apart from volume 12, file 3.
std::string ExecGuard::_key(const FileIdentity& id) {
  return std::to_string(id.volume) + ":" + std::to_string(id.file) + ":" + std::to_string(id.size) +
         ":" + std::to_string(id.modified_ns) + ":" + std::to_string(id.changed_ns);
}

std::optional<bool> ExecGuard::_cached_locked(const std::string& key,
                                              const std::shared_ptr<const EngineSet>& set) {
  // Sets are compared by pointer. The cache shares ownership of its set, so a newer one cannot
  // turn up at the same address.
  if (set != cache_set_) return std::nullopt;
  const auto found = cache_.find(key);
  if (found == cache_.end()) return std::nullopt;
  // Splicing moves the node without invalidating the iterator kept in the verdict.
  ages_.splice(ages_.begin(), ages_, found->second.age);
  return found->second.threat;
}

void ExecGuard::_remember_locked(const std::string& key,
                                 const std::shared_ptr<const EngineSet>& set, bool threat) {
  // New engines judge anew: what the old ones said is dropped whole.
  if (set != cache_set_) {
    cache_.clear();
    ages_.clear();
    cache_set_ = set;
  }
  if (auto found = cache_.find(key); found != cache_.end()) {
    found->second.threat = threat;
    ages_.splice(ages_.begin(), ages_, found->second.age);
    return;
  }
  ages_.push_front(key);
  cache_.emplace(key, Verdict{threat, ages_.begin()});
  // A limit of 0 still keeps one verdict. With 4096, the 4097th key pushes out the one at the
  // back.
  while (cache_.size() > std::max<size_t>(options_.cache_limit, 1)) {
    cache_.erase(ages_.back());
    ages_.pop_back();
  }
}

// False also when each request was already allowed at the bound, which is how _check() learns that
// no exec was stopped.
bool ExecGuard::_answer_locked(const std::string& key, bool allow) {
  const auto found = held_.find(key);
  if (found == held_.end()) return false;
  bool refused = false;
  for (Held& h : found->second) {
    if (h.answered) continue;
    if (allow) {
      h.request->allow();
    } else {
      h.request->deny();
    }
    h.answered = true;
    refused = refused || !allow;
  }
  held_.erase(found);
  return refused;
}

bool ExecGuard::_own(int pid) const {
  return options_.own_process ? options_.own_process(pid) : pid == current_process_id();
}

void ExecGuard::handle(const FileEvent& event) {
  const std::shared_ptr<ExecRequest>& request = event.request;
  if (!request) return;
  try {
    const std::string key = _key(request->file().identity());
    const std::shared_ptr<const EngineSet> set = engines_.current();
    std::unique_lock lock(mutex_);
    if (closed_) {
      request->allow();
      return;
    }
    // An unchanged program known safe costs this one lookup.
    const std::optional<bool> threat = _cached_locked(key, set);
    if (threat && !*threat) {
      ++from_cache_;
      request->allow();
      return;
    }
    // A cached threat is not refused yet: an exclusion or an own process comes before it.
    const bool excluded = exclusions_.excludes_file(event.path);
    lock.unlock();
    if (excluded || _own(event.pid)) {
      request->allow();  // excluded, or QORVA's own and what it starts: they run, unread
      return;
    }
    lock.lock();
    if (threat) {
      ++from_cache_;
      ++refused_;
      request->deny();
      return;
    }
    auto& held = held_[key];
    const bool first = held.empty();
    held.push_back({request, event.path, std::chrono::steady_clock::now() + options_.bound, false});
    // The lock is still held, so a worker cannot answer this key before its request is parked.
    // Later requests for the key only join the list and share the one check.
    if (first && pool_.offer(Item{key, event.path, request}) == PoolOffer::no_room) {
      // No check can take it now: it runs, and the active defense meets it.
      _answer_locked(key, true);
      return;
    }
    lock.unlock();
    // Wakes the watch so that it takes in the new deadline.
    held_changed_.notify_all();
  } catch (const std::exception&) {
    request->allow();  // a handler that fails allows
  }
}

void ExecGuard::_check(Item& item) {
  // Taken once, so the verdict is kept under the very engines that gave it, even if they are
  // replaced during the check.
  const std::shared_ptr<const EngineSet> set = engines_.current();
  RegularFile& file = item.request->file();
  CheckInput input;
  input.path = item.path;
  input.file = &file;
  input.cancelled = options_.pace;
  CheckResult result;
  try {
    if (!file.rewind().ok()) throw std::runtime_error("cannot read " + item.path);
    result = check(*set, input, PROCESS_ORDER);
  } catch (const std::exception&) {
    std::lock_guard lock(mutex_);
    _answer_locked(item.key, true);
    return;
  }
  const bool threat = result.state == CheckState::threat;
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    // A read that was cut short judged nothing: no verdict is kept for it.
    if (result.state != CheckState::unreadable) _remember_locked(item.key, set, threat);
    refused = _answer_locked(item.key, !threat);
  }
  if (!refused) return;  // allowed in time, or at the bound: the active defense's then
  ++refused_;
  item.request.reset();  // the quarantine moves the file; nothing of ours holds it
  if (!item.path.empty()) response_.threat(item.path, result, "exec", true);
}

void ExecGuard::_watch_deadlines(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stopping_ && !stop.stop_requested()) {
    auto next = std::chrono::steady_clock::time_point::max();
    const auto now = std::chrono::steady_clock::now();
    for (auto& [key, held] : held_) {
      for (Held& h : held) {
        if (h.answered) continue;
        if (h.deadline <= now) {
          h.request->allow();
          // The entry stays in the list until the check ends, so another exec of the same file
          // joins it rather than offering a second check.
          h.answered = true;
          ++timed_out_;
          response_.line("检查未在时限内完成, 已放行, 交给进程防护: " + h.path);
        } else {
          next = std::min(next, h.deadline);
        }
      }
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      held_changed_.wait(lock);
    } else {
      held_changed_.wait_until(lock, next);
    }
  }
}

}  // namespace qorva
