#pragma once
// Paths a later start handed over (QORVA --scan): each folder becomes a custom scan of that
// folder, each file a single-file check shown in the window. They wait until the engines are
// up, then run in order on a thread of their own, which the object stops and joins; a folder
// waits for the scan before it to end, so several folders handed at once are all scanned.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>

#include "common/stop_wait.h"

namespace qorva {

class HandedWork {
 public:
  struct Actions {
    std::function<bool()> engines_ready;                  // polled until true (or a time-out)
    std::function<void(const std::string&)> scan_folder;  // a custom scan of the folder
    std::function<void(const std::string&)> check_file;   // a single-file check, shown
    std::function<bool()> scanning;                       // a scan runs (polled, no time-out)
  };

  explicit HandedWork(Actions actions);
  ~HandedWork();
  HandedWork(const HandedWork&) = delete;
  HandedWork& operator=(const HandedWork&) = delete;

  // Looks at each path here (the caller's look may be stale: another program may have changed
  // what stands there) and queues those that are a folder or a file. Answers {"taken": n,
  // "refused": [{"path", "reason"}]}; a refused path gets its line.
  nlohmann::json take(const std::vector<std::string>& paths);

 private:
  void _work(std::stop_token stop);

  const Actions actions_;
  std::mutex mutex_;  // guards queue_
  std::condition_variable queued_;
  StopWait pause_;                                  // the waits for the engines
  std::deque<std::pair<std::string, bool>> queue_;  // path, is a folder
  std::jthread thread_;
};

}  // namespace qorva
