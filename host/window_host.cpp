/*
 * Decides whether the host outlives its last window, and which backend is made. The callbacks are
 * stored under keep_mutex_ and copied out before they are called, so a callback may set a new one
 * without deadlock.
 */
#include "host/window_host.h"

#include <cstdlib>
#include <string_view>

#include "common/log.h"
#include "host/headless_host.h"
#include "host/native_host.h"

namespace qorva {

void WindowHost::set_keep_running(std::function<bool()> keep) {
  std::lock_guard lock(keep_mutex_);
  keep_ = std::move(keep);
}

void WindowHost::set_no_way_in(std::function<void(const std::string&)> notice) {
  std::lock_guard lock(keep_mutex_);
  no_way_in_ = std::move(notice);
}

void WindowHost::_no_way_in(const std::string& address_file) {
  std::function<void(const std::string&)> notice;
  {
    std::lock_guard lock(keep_mutex_);
    notice = no_way_in_;
  }
  if (notice) notice(address_file);
}

void WindowHost::keep_running_once() {
  keep_once_ = true;
}

bool WindowHost::_stays_without_window() {
  // Taken before quit_ is looked at, so the request is used up by this close and cannot carry over
  // to a later one. When it is set, keep_ is not asked.
  const bool once = keep_once_.exchange(false);
  if (quit_) return false;
  if (once) return true;
  std::function<bool()> keep;
  {
    std::lock_guard lock(keep_mutex_);
    keep = keep_;
  }
  return keep && keep();
}

WindowBackend choose_window_backend() {
  // Any other value is ignored and the display check decides.
  if (const char* forced = std::getenv("QORVA_WINDOW")) {
    std::string_view v(forced);
    if (v == "native") return WindowBackend::native;
    if (v == "headless") return WindowBackend::headless;
  }
  return native_display_present() ? WindowBackend::native : WindowBackend::headless;
}

std::unique_ptr<WindowHost> make_window_host(WindowBackend backend) {
  if (backend == WindowBackend::native) {
    try {
      return make_native_host();
    } catch (const std::exception& e) {
      log_line("系统", std::string("无法打开窗口，改用无窗口模式: ") + e.what());
    }
  }
  return std::make_unique<HeadlessHost>();
}

}  // namespace qorva
