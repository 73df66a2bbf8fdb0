#include "host/headless_host.h"

#include <functional>

namespace qorva {
namespace {

class HeadlessWindow : public ServedWindow {
 public:
  HeadlessWindow(EventHub& events, std::function<void(const Window*)> on_destroy)
      : ServedWindow(events), on_destroy_(std::move(on_destroy)) {}
  void minimize() override {}
  void destroy() override { on_destroy_(this); }

 private:
  std::function<void(const Window*)> on_destroy_;
};

}  // namespace

HeadlessHost::~HeadlessHost() = default;

std::shared_ptr<Window> HeadlessHost::create_window(const WindowSettings& settings) {
  PageServer& server = _start_server(settings);
  auto window = std::make_shared<HeadlessWindow>(server.events(),
                                                 [this](const Window* w) { _remove_window(w); });
  _add_window(window);
  return window;
}

void HeadlessHost::run() {
  if (!_has_windows()) return;
  _write_address_file();
  _wait_until_closed();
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
