#pragma once
// The active defense's checks: a fixed number of workers take the processes the sweep hands
// on, oldest first, from a bounded queue. A full queue takes nothing new: the sweep keeps
// such a process and offers it again, so it never waits itself and no process is dropped.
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
#include <thread>
#include <vector>

#include "platform/process.h"

namespace qorva {

// One process to check.
struct ProcessCheck {
  std::string key;   // its executable as the checks tell executables apart
  std::string path;  // empty where the system names none
  std::string name;  // stands for an empty path in the lines
  int pid = 0;
  std::optional<ProcessImage> image;  // opened through the process by the sweep, if it could
};

// How many checks run at once, and how many processes wait for one at most.
struct CheckLimits {
  size_t workers = 4;
  size_t queue = 128;
};

class CheckPool {
 public:
  using Check = std::function<void(ProcessCheck& process)>;

  enum class Offer {
    queued,
    duplicate,  // its executable waits or is being checked already: this one adds nothing
    no_room,    // the queue is full, or no worker could be started: offer it again later
  };

  // The workers start with the first offer.
  CheckPool(Check check, CheckLimits limits);
  // Drops what still waits, and stops and joins the workers; a check under way ends first.
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  Offer offer(ProcessCheck process);
  // Waits until nothing waits and no check runs; false on time-out.
  bool wait_idle(std::chrono::duration<double> limit);

 private:
  void _work(std::stop_token stop);
  // False when not one worker runs.
  bool _start_workers_locked();

  const Check check_;
  const CheckLimits limits_;
  std::mutex mutex_;              // guards the queue, the keys and the count of checks under way
  std::condition_variable work_;  // a process queued, or the workers' stop
  std::condition_variable idle_;
  std::deque<ProcessCheck> queue_;
  std::set<std::string> keys_;  // of the processes waiting or being checked
  size_t busy_ = 0;
  std::vector<std::jthread> workers_;
};

}  // namespace qorva
