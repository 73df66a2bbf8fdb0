#pragma once
// A watch for the guards' tests: the test hands it batches, the guard's reader waits for them;
// and exec requests whose answers are recorded.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_events.h"

namespace qorva::defense_testing {

// A file event as a watch tells it.
inline FileEvent notice(FileEventKind kind, const std::string& path) {
  FileEvent event;
  event.kind = kind;
  event.path = path;
  return event;
}

// What the test and the guard's watch share: the watch goes with the guard, this stays.
struct FakeFeed {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<FileEvent>> batches;
  int opened = 0;
  bool closed = false;

  void push(std::vector<FileEvent> batch) {
    {
      std::lock_guard lock(mutex);
      batches.push_back(std::move(batch));
    }
    changed.notify_all();
  }
  void push(FileEventKind kind, const std::string& path) { push({notice(kind, path)}); }
};

class FakeWatch : public FileWatch {
 public:
  explicit FakeWatch(std::shared_ptr<FakeFeed> feed) : feed_(std::move(feed)) {
    std::lock_guard lock(feed_->mutex);
    ++feed_->opened;
    feed_->closed = false;
  }
  ~FakeWatch() override {
    std::lock_guard lock(feed_->mutex);
    feed_->closed = true;
  }
  std::vector<FileEvent> wait(const std::stop_token& stop,
                              std::chrono::milliseconds limit) override {
    std::unique_lock lock(feed_->mutex);
    feed_->changed.wait_for(lock, limit,
                            [&] { return stop.stop_requested() || !feed_->batches.empty(); });
    if (stop.stop_requested() || feed_->batches.empty()) return {};
    std::vector<FileEvent> batch = std::move(feed_->batches.front());
    feed_->batches.pop_front();
    return batch;
  }
  void wake() override {
    { std::lock_guard lock(feed_->mutex); }
    feed_->changed.notify_all();
  }
  std::vector<std::string> folders() const override { return {}; }

 private:
  std::shared_ptr<FakeFeed> feed_;
};

inline Result<OpenedWatch> open_fake_watch(const std::shared_ptr<FakeFeed>& feed,
                                           const char* road = "inotify") {
  return OpenedWatch{std::make_unique<FakeWatch>(feed), road};
}

// Answers as the kernel takes them: the first of each request counts, later ones are refused.
class FakeChannel : public ExecRequest::Channel {
 public:
  bool answer(intptr_t native, bool allow) override {
    {
      std::lock_guard lock(mutex_);
      auto& answers = answers_[native];
      if (!answers.empty()) return false;
      answers.push_back(allow);
      answered_at_[native] = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
    return true;
  }
  bool pending(intptr_t native) const override {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(native);
    return found == answers_.end() || found->second.empty();
  }
  // The answer the request got, if any.
  std::vector<bool> answers(intptr_t native) const {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(native);
    return found == answers_.end() ? std::vector<bool>{} : found->second;
  }
  std::optional<bool> first_answer(intptr_t native,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !answers_[native].empty(); })) {
      return std::nullopt;
    }
    return answers_[native].front();
  }
  std::chrono::steady_clock::time_point answered_at(intptr_t native) const {
    std::lock_guard lock(mutex_);
    return answered_at_.at(native);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<intptr_t, std::vector<bool>> answers_;
  std::map<intptr_t, std::chrono::steady_clock::time_point> answered_at_;
};

// An exec of the file at `path` by `pid`, answered through `channel` as request `native`.
inline FileEvent exec_event(const std::shared_ptr<FakeChannel>& channel, intptr_t native,
                            const std::string& path, int pid) {
  FileEvent event;
  event.kind = FileEventKind::exec_permission;
  event.path = path;
  event.pid = pid;
  event.request =
      std::make_shared<ExecRequest>(channel, native, std::move(RegularFile::open(path).value()));
  return event;
}

}  // namespace qorva::defense_testing
