#include "defense/check_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace qorva {

CheckPool::CheckPool(Check check, CheckLimits limits)
    // Never none of either: a pool without a worker or a place in its queue would check nothing.
    : check_(std::move(check)),
      limits_{std::max<size_t>(limits.workers, 1), std::max<size_t>(limits.queue, 1)} {}

CheckPool::~CheckPool() {
  // The stops are requested under the lock, so a worker sees its stop or is waiting already.
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    for (std::jthread& worker : workers_) worker.request_stop();
  }
  work_.notify_all();
  for (std::jthread& worker : workers_) worker.join();
}

CheckPool::Offer CheckPool::offer(ProcessCheck process) {
  std::lock_guard lock(mutex_);
  if (keys_.count(process.key)) return Offer::duplicate;
  if (queue_.size() >= limits_.queue || !_start_workers_locked()) return Offer::no_room;
  keys_.insert(process.key);
  queue_.push_back(std::move(process));
  work_.notify_one();
  return Offer::queued;
}

bool CheckPool::_start_workers_locked() {
  while (workers_.size() < limits_.workers) {
    try {
      workers_.emplace_back([this](std::stop_token stop) { _work(stop); });
    } catch (const std::system_error&) {
      break;  // the system gives no more threads: the ones there are do the work
    }
  }
  return !workers_.empty();
}

bool CheckPool::wait_idle(std::chrono::duration<double> limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return queue_.empty() && busy_ == 0; });
}

void CheckPool::_work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
    if (stop.stop_requested()) return;
    std::optional<ProcessCheck> process(std::move(queue_.front()));
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      check_(*process);
    } catch (...) {
      // the end of one check, as a thread of its own would have ended: the worker goes on
    }
    const std::string key = std::move(process->key);
    process.reset();  // the image is closed before its executable may be queued again
    lock.lock();
    keys_.erase(key);
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
}

}  // namespace qorva
