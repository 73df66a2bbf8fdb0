#pragma once
// A thread's pause that its owner's stop request cuts short, so that joining it never waits
// out a sleep.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qorva {

// Sleeps for `time`, or until a stop is requested; false when the stop came first.
template <class Rep, class Period>
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::duration<Rep, Period> time) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, time, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace qorva
