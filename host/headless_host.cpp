#include "host/headless_host.h"

namespace qorva {
namespace {

class HeadlessWindow : public ServedWindow {
 public:
  HeadlessWindow(EventHub& events, HeadlessHost& host) : ServedWindow(events), host_(host) {}
  void minimize() override {}
  void destroy() override { host_._window_gone(this); }

 private:
  HeadlessHost& host_;
};

}  // namespace

HeadlessHost::~HeadlessHost() = default;

std::shared_ptr<Window> HeadlessHost::create_window(const WindowSettings& settings) {
  prepare(settings);
  return _open();
}

void HeadlessHost::prepare(const WindowSettings& settings) {
  _start_server(settings);
}

std::shared_ptr<Window> HeadlessHost::_open() {
  std::lock_guard lock(open_mutex_);
  if (auto w = first_window()) return w;
  if (!server_ || quit_) return nullptr;
  auto window = std::make_shared<HeadlessWindow>(server_->events(), *this);
  _add_window(window);
  // The address file exists while the window does; the first is written as run() starts.
  if (running_) _write_address_file();
  return window;
}

void HeadlessHost::open_window() {
  _open();
}

void HeadlessHost::_window_gone(const Window* window) {
  {
    std::lock_guard lock(open_mutex_);
    // After quit() has emptied the list, a late destroy() ends here and does not quit a second
    // time.
    if (!_has_windows()) return;
    _remove_window(window);
    if (_has_windows()) return;
    _remove_address_file();
  }
  if (!_stays_without_window()) quit();
}

void HeadlessHost::quit() {
  quit_ = true;
  for (const auto& w : windows()) _remove_window(w.get());
  _notify();
}

void HeadlessHost::run() {
  if (!server_) return;
  {
    std::lock_guard lock(open_mutex_);
    running_ = true;
    // _open() wrote no file while running_ was false, so a window made before run() gets its file
    // here, under the same lock.
    if (_has_windows()) _write_address_file();
  }
  _wait_until_quit();
  _remove_address_file();
  _stop_server();
}

void HeadlessHost::dispatch(std::function<void()> fn) {
  if (fn) fn();
}

std::string HeadlessHost::choose_folder(const std::string& title) {
  return _ask_page_for_path("folder", title);
}

std::string HeadlessHost::choose_file(const std::string& title) {
  return _ask_page_for_path("file", title);
}

}  // namespace qorva
