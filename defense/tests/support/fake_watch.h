#pragma once
// A watch for the guards' tests: the test hands it batches, the guard's reader waits for them;
// and exec requests that record how they were answered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "defense/guard_events.h"

namespace qorva::defense_testing {

// What the test and the guard's watch share: the watch goes with the guard, this stays.
struct FakeFeed {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<GuardBatch> batches;
  int opened = 0;
  bool closed = false;

  void push(GuardBatch batch) {
    {
      std::lock_guard lock(mutex);
      batches.push_back(std::move(batch));
    }
    changed.notify_all();
  }
  void push(GuardEventKind kind, const std::string& path) {
    GuardBatch batch;
    batch.events.push_back({kind, path, nullptr});
    push(std::move(batch));
  }
};

class FakeWatch : public GuardEventSource {
 public:
  explicit FakeWatch(std::shared_ptr<FakeFeed> feed, const char* road = "inotify")
      : feed_(std::move(feed)), road_(road) {
    std::lock_guard lock(feed_->mutex);
    ++feed_->opened;
    feed_->closed = false;
  }
  GuardBatch wait(std::stop_token stop) override {
    std::unique_lock lock(feed_->mutex);
    while (!stop.stop_requested()) {
      if (!feed_->batches.empty()) {
        GuardBatch batch = std::move(feed_->batches.front());
        feed_->batches.pop_front();
        return batch;
      }
      // Short waits: the stop is seen soon without a callback on the token.
      feed_->changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    return {};
  }
  const char* road() const override { return road_; }
  void close() override {
    std::lock_guard lock(feed_->mutex);
    feed_->closed = true;
  }

 private:
  std::shared_ptr<FakeFeed> feed_;
  const char* road_;
};

// An exec held until answered; the file it names is opened by its path.
class FakeExecRequest : public ExecRequest {
 public:
  FakeExecRequest(std::string path, int pid) : path_(std::move(path)), pid_(pid) {}
  void answer(bool allow) override {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(allow);
      if (answers_.size() == 1) answered_at_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
  }
  int pid() const override { return pid_; }
  std::optional<RegularFile> open_file() override {
    ++opened;
    return RegularFile::open(path_).value_if_ok();
  }

  std::vector<bool> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // The first answer, waited for; absent when none came in time.
  std::optional<bool> first_answer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  std::chrono::steady_clock::time_point answered_at() const {
    std::lock_guard lock(mutex_);
    return answered_at_;
  }
  std::atomic<int> opened{0};

 private:
  const std::string path_;
  const int pid_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> answers_;
  std::chrono::steady_clock::time_point answered_at_;
};

inline GuardEvent exec_event(const std::shared_ptr<FakeExecRequest>& request,
                             const std::string& path) {
  return {GuardEventKind::exec_permission, path, request};
}

}  // namespace qorva::defense_testing
