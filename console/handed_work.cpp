#include "console/handed_work.h"

#include <chrono>

#include "common/log.h"
#include "common/text.h"
#include "platform/file_ops.h"

namespace qorva {

namespace {

// A console that is still loading its engines is waited for this long at most; past it the
// work runs with whatever engines there are, as the page's own commands would.
constexpr auto ENGINES_WAIT = std::chrono::seconds(60);
constexpr auto ENGINES_POLL = std::chrono::milliseconds(50);  // also the wait for a scan's end

}  // namespace

HandedWork::HandedWork(Actions actions)
    : actions_(std::move(actions)), thread_([this](std::stop_token stop) { _work(stop); }) {}

HandedWork::~HandedWork() {
  // The stop is requested under the lock, so the thread sees it or is waiting already; the
  // waits are woken by hand (see common/stop_wait.h).
  {
    std::lock_guard lock(mutex_);
    thread_.request_stop();
  }
  queued_.notify_all();
  pause_.wake();
  thread_.join();
}

nlohmann::json HandedWork::take(const std::vector<std::string>& paths) {
  nlohmann::json refused = nlohmann::json::array();
  size_t taken = 0;
  std::lock_guard lock(mutex_);
  for (const std::string& path : paths) {
    const PathKind kind = path_info(path).kind;
    if (kind == PathKind::folder || kind == PathKind::regular) {
      queue_.emplace_back(path, kind == PathKind::folder);
      ++taken;
      continue;
    }
    const char* reason = kind == PathKind::missing ? "missing" : "not_file_or_folder";
    log_line("扫描",
             std::string(kind == PathKind::missing ? "路径不存在: " : "不是文件或文件夹: ") + path);
    refused.push_back({{"path", shown_text(path)}, {"reason", reason}});
  }
  queued_.notify_all();
  return {{"taken", taken}, {"refused", refused}};
}

void HandedWork::_work(std::stop_token stop) {
  bool ready = false;
  for (;;) {
    std::pair<std::string, bool> next;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
      if (stop.stop_requested()) return;
      next = queue_.front();
      queue_.pop_front();
    }
    if (!ready) {
      const auto until = std::chrono::steady_clock::now() + ENGINES_WAIT;
      while (!stop.stop_requested() && actions_.engines_ready && !actions_.engines_ready() &&
             std::chrono::steady_clock::now() < until) {
        pause_.sleep_for(stop, ENGINES_POLL);
      }
      if (stop.stop_requested()) return;
      ready = true;
    }
    // A scan the user started, or the one handed before, runs to its end first: a scan of
    // hours is waited for, since the folder was asked for and nothing else would scan it.
    while (next.second && actions_.scanning && actions_.scanning() && !stop.stop_requested()) {
      pause_.sleep_for(stop, ENGINES_POLL);
    }
    if (stop.stop_requested()) return;
    try {
      if (next.second) {
        if (actions_.scan_folder) actions_.scan_folder(next.first);
      } else if (actions_.check_file) {
        actions_.check_file(next.first);
      }
    } catch (const std::exception& e) {
      log_line("扫描", std::string("无法处理交来的路径: ") + e.what());
    }
  }
}

}  // namespace qorva
