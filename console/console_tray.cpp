#include "console/console_tray.h"

#include "common/log.h"

namespace qorva {

ConsoleTray::ConsoleTray(ConsoleTrayHooks hooks, const TrayMaker& make,
                         std::chrono::milliseconds pause_length,
                         std::chrono::milliseconds look_every)
    : hooks_(std::move(hooks)), pause_length_(pause_length), look_every_(look_every) {
  TrayActions actions;
  actions.open_window = hooks_.open_window;
  actions.quick_scan = hooks_.quick_scan;
  actions.quit = hooks_.quit;
  actions.pause = [this] { pause(); };
  actions.resume = [this] { resume(); };
  actions.turn_on = [this] { turn_on(); };
  icon_ = make(std::move(actions), status());
  watch_ = std::jthread([this](std::stop_token stop) { _watch(stop); });
}

ConsoleTray::~ConsoleTray() {
  // A plain condition variable and the stop asked before the wake, under the lock: the stop
  // token's own wait of condition_variable_any was seen to miss its wake under Wine.
  watch_.request_stop();
  refresh();
  watch_.join();
  // The icon's thread may still call in while it ends: every member is still here.
  icon_.reset();
}

TrayStatus ConsoleTray::_current_locked() const {
  TrayStatus s;
  if (paused_until_) {
    s.protection = TrayProtection::paused;
  } else {
    s.protection = hooks_.protection_on() ? TrayProtection::on : TrayProtection::off;
  }
  s.scanning = hooks_.scanning();
  s.language = hooks_.language();
  if (hooks_.content) s.content = hooks_.content();
  return s;
}

TrayStatus ConsoleTray::status() const {
  std::lock_guard lock(mutex_);
  return _current_locked();
}

bool ConsoleTray::paused() const {
  std::lock_guard lock(mutex_);
  return paused_until_.has_value();
}

void ConsoleTray::_show() {
  if (icon_) icon_->set_status(status());
}

void ConsoleTray::pause() {
  if (!hooks_.protection_on()) return;  // nothing runs that a pause could stop
  // Off first: the watch takes protection that is on during a pause for the page's resume.
  hooks_.set_protection(false);
  {
    std::lock_guard lock(mutex_);
    paused_until_ = std::chrono::steady_clock::now() + pause_length_;
  }
  log_line("托盘", "防护已暂停 15 分钟");
  refresh();
}

void ConsoleTray::resume() {
  {
    std::lock_guard lock(mutex_);
    if (!paused_until_) return;
    paused_until_.reset();
  }
  hooks_.set_protection(true);
  refresh();
}

void ConsoleTray::turn_on() {
  {
    std::lock_guard lock(mutex_);
    paused_until_.reset();
  }
  hooks_.set_protection(true);
  refresh();
}

void ConsoleTray::refresh() {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
  }
  changed_.notify_all();
}

void ConsoleTray::_watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool pause_over = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, look_every_, [&] { return wake_ || stop.stop_requested(); });
      if (stop.stop_requested()) return;
      wake_ = false;
      if (paused_until_) {
        if (hooks_.protection_on()) {
          paused_until_.reset();  // switched on elsewhere (the page): the pause is over
        } else if (std::chrono::steady_clock::now() >= *paused_until_) {
          paused_until_.reset();
          pause_over = true;
        }
      }
    }
    if (pause_over) {
      log_line("托盘", "暂停已结束, 防护重新开启");
      hooks_.set_protection(true);
    }
    _show();
  }
}

}  // namespace qorva
