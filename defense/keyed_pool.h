#pragma once
// A fixed number of workers take items, oldest first, from a bounded queue; an item is known
// by its key, so one waiting or being checked is never queued twice. A full queue takes
// nothing new: the caller keeps the item and offers it again, so it never waits itself.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qorva {

// How many checks run at once, and how many items wait for one at most.
struct CheckLimits {
  size_t workers = 4;
  size_t queue = 128;
  // An item offered while its key is being checked is checked once more after that check (a
  // file written again while it was read); otherwise it is a duplicate.
  bool again_while_checked = false;
};

enum class PoolOffer {
  queued,
  again,      // its key is being checked: checked once more when that check ends
  duplicate,  // its key waits or is being checked already: this one adds nothing
  no_room,    // the queue is full, or no worker could be started: offer it again later
};

// `Item` has a `key` (std::string) member and moves.
template <class Item>
class KeyedPool {
 public:
  using Check = std::function<void(Item& item)>;
  using Offer = PoolOffer;

  // The workers start with the first offer. `on_room`, when given, runs on a worker after each
  // check, outside the pool's lock: the caller's chance to offer what it kept back.
  KeyedPool(Check check, CheckLimits limits, std::function<void()> on_room = {})
      // Never none of either: a pool without a worker or a place in its queue checks nothing.
      : check_(std::move(check)),
        limits_{std::max<size_t>(limits.workers, 1), std::max<size_t>(limits.queue, 1),
                limits.again_while_checked},
        on_room_(std::move(on_room)) {}
  // Drops what still waits, and stops and joins the workers; a check under way ends first.
  ~KeyedPool() {
    // The stops are requested under the lock, so a worker sees its stop or is waiting already.
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
      again_.clear();
      for (std::jthread& worker : workers_) worker.request_stop();
    }
    work_.notify_all();
    for (std::jthread& worker : workers_) worker.join();
  }
  KeyedPool(const KeyedPool&) = delete;
  KeyedPool& operator=(const KeyedPool&) = delete;

  Offer offer(Item item) {
    std::lock_guard lock(mutex_);
    if (waiting_.count(item.key)) return Offer::duplicate;
    if (running_.count(item.key)) {
      if (!limits_.again_while_checked) return Offer::duplicate;
      again_.insert_or_assign(item.key, std::move(item));
      return Offer::again;
    }
    if (queue_.size() >= limits_.queue || !_start_workers_locked()) return Offer::no_room;
    waiting_.insert(item.key);
    queue_.push_back(std::move(item));
    work_.notify_one();
    return Offer::queued;
  }
  // How many more items the queue takes now.
  size_t room() const {
    std::lock_guard lock(mutex_);
    return limits_.queue - std::min(limits_.queue, queue_.size());
  }
  // Waits until nothing waits and no check runs; false on time-out.
  bool wait_idle(std::chrono::duration<double> limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return queue_.empty() && running_.empty(); });
  }

 private:
  // False when not one worker runs.
  bool _start_workers_locked() {
    while (workers_.size() < limits_.workers) {
      try {
        workers_.emplace_back([this](std::stop_token stop) { _work(stop); });
      } catch (const std::system_error&) {
        break;  // the system gives no more threads: the ones there are do the work
      }
    }
    return !workers_.empty();
  }

  void _work(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
      if (stop.stop_requested()) return;
      std::optional<Item> item(std::move(queue_.front()));
      queue_.pop_front();
      const std::string key = item->key;
      waiting_.erase(key);
      running_.insert(key);
      lock.unlock();
      try {
        check_(*item);
      } catch (...) {
        // the end of one check, as a thread of its own would have ended: the worker goes on
      }
      item.reset();  // what it holds (an image) is closed before its key may be queued again
      lock.lock();
      running_.erase(key);
      if (auto again = again_.find(key); again != again_.end()) {
        // Checked again at once, ahead of the queue: it waited through the whole check.
        waiting_.insert(key);
        queue_.push_front(std::move(again->second));
        again_.erase(again);
        continue;
      }
      if (queue_.empty() && running_.empty()) idle_.notify_all();
      if (on_room_) {
        lock.unlock();
        on_room_();
        lock.lock();
      }
    }
  }

  const Check check_;
  const CheckLimits limits_;
  const std::function<void()> on_room_;
  mutable std::mutex mutex_;      // guards the queue, the keys and the items to check again
  std::condition_variable work_;  // an item queued, or the workers' stop
  std::condition_variable idle_;
  std::deque<Item> queue_;
  std::set<std::string> waiting_;  // the keys of the queue
  std::set<std::string> running_;  // the keys being checked
  std::unordered_map<std::string, Item> again_;
  std::vector<std::jthread> workers_;
};

}  // namespace qorva
