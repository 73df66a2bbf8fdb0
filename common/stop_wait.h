#pragma once
// Pauses of a thread that its owner's stop cuts short, so that joining it never waits out a
// sleep. The owner requests the stop, then wakes the pauses. (std::condition_variable_any's
// stop-token waits are not used: their stop callback is removed through a semaphore that
// MinGW's GCC 12 can leave waiting for good, and a join then never returns.)
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qorva {

class StopWait {
 public:
  // Sleeps for `time`, or until `stop` is requested and wake() called; false when the stop
  // came first.
  template <class Rep, class Period>
  bool sleep_for(const std::stop_token& stop, std::chrono::duration<Rep, Period> time) {
    std::unique_lock lock(mutex_);
    return !woken_.wait_for(lock, time, [&] { return stop.stop_requested(); });
  }
  // Ends every pause whose stop has been requested.
  void wake() {
    { std::lock_guard lock(mutex_); }  // a pause that saw no stop yet is waiting by now
    woken_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
};

}  // namespace qorva
