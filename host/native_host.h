#pragma once
// The native backend: GTK 3 + WebKitGTK. One undecorated, fixed-size window shows the page
// from the server; every GTK call from another thread goes through dispatch(). Windows has a
// host of its own (a web view, or a browser where none can be made) behind make_native_host.
#include <atomic>
#include <memory>

#include "host/served_host.h"

namespace qorva {

// The native host of this system. Throws when it cannot show a window (on Linux: no display
// can be opened).
std::unique_ptr<WindowHost> make_native_host();
// Whether this session can show a native window: on Linux a display is named (X11 or Wayland);
// every Windows session has a desktop (without a web view the native host opens a browser).
bool native_display_present();

class NativeHost : public ServedHost {
 public:
  // Throws when no display can be opened.
  NativeHost();
  ~NativeHost() override;
  const char* backend_name() const override { return "native"; }
  std::shared_ptr<Window> create_window(const WindowSettings& settings) override;
  void prepare(const WindowSettings& settings) override;
  void open_window() override;
  void quit() override;
  void run() override;
  void dispatch(std::function<void()> fn) override;
  std::string choose_folder(const std::string& title) override;
  std::string choose_file(const std::string& title) override;

  // Called by a window when its widget is gone.
  void _window_gone(const Window* window);

 private:
  std::string _choose(const std::string& title, bool folder);
  // The window and its web view; on the loop's thread (or before the loop).
  std::shared_ptr<Window> _make_window();
  std::atomic<bool> in_loop_{false};
  WindowSettings settings_;  // written by prepare(), before any window
};

}  // namespace qorva
