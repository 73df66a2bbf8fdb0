#pragma once
// The headless backend: no native window. The page is whatever browser opens the address that
// the host writes to a file only the user can read while its "window" exists.
#include <memory>
#include <mutex>

#include "host/served_host.h"

namespace qorva {

class HeadlessHost : public ServedHost {
 public:
  HeadlessHost() = default;
  ~HeadlessHost() override;
  const char* backend_name() const override { return "headless"; }
  std::shared_ptr<Window> create_window(const WindowSettings& settings) override;
  void prepare(const WindowSettings& settings) override;
  void open_window() override;
  void quit() override;
  void run() override;
  // There is no loop thread to protect: fn runs on the caller's thread.
  void dispatch(std::function<void()> fn) override;
  std::string choose_folder(const std::string& title) override;
  std::string choose_file(const std::string& title) override;

  void _window_gone(const Window* window);

 private:
  std::shared_ptr<Window> _open();
  std::mutex open_mutex_;  // one window at a time; guards running_
  bool running_ = false;   // run() has written the first address file
};

}  // namespace qorva
