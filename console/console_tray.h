#pragma once
// The console's tray: keeps the icon's state current (the protection's switch, a scan running,
// the page's language, the content's state) and owns the pause of the protection, which ends on its
// own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "host/tray_icon.h"

namespace qorva {

// What the tray reads and asks of the console; each is called from the tray's threads.
struct ConsoleTrayHooks {
  std::function<bool()> protection_on;  // the active defense's switch
  std::function<bool()> scanning;
  std::function<std::string()> language;
  // The engines' content as the home page judges it; read at each look, so new content and
  // content growing old show without a call. Absent: taken as current.
  std::function<TrayContent()> content;
  // Switches the protection as the page's switch does (with its lines).
  std::function<void(bool on)> set_protection;
  std::function<void()> open_window;
  std::function<void()> quick_scan;
  std::function<void()> quit;
};

using TrayMaker = std::function<std::unique_ptr<TrayIcon>(TrayActions, const TrayStatus&)>;

class ConsoleTray {
 public:
  static constexpr std::chrono::milliseconds PAUSE_LENGTH = std::chrono::minutes(15);
  static constexpr std::chrono::milliseconds LOOK_EVERY = std::chrono::seconds(1);

  // `make` makes the icon (make_tray_icon with the install's icon, or a test's stand-in).
  ConsoleTray(ConsoleTrayHooks hooks, const TrayMaker& make,
              std::chrono::milliseconds pause_length = PAUSE_LENGTH,
              std::chrono::milliseconds look_every = LOOK_EVERY);
  // Ends the watch (a pause under way stays as it is: the console is ending) and the icon.
  ~ConsoleTray();
  ConsoleTray(const ConsoleTray&) = delete;
  ConsoleTray& operator=(const ConsoleTray&) = delete;

  // Switches the protection off until `pause_length` has passed or resume() comes.
  void pause();
  void resume();
  // Switches the protection on, ending a pause.
  void turn_on();
  // Looks at the console's state now (a switch just changed) instead of at the next look.
  void refresh();
  TrayStatus status() const;
  // Whether a pause is under way (the protection comes back on by itself).
  bool paused() const;

 private:
  void _watch(std::stop_token stop);
  TrayStatus _current_locked() const;
  void _show();

  const ConsoleTrayHooks hooks_;
  const std::chrono::milliseconds pause_length_;
  const std::chrono::milliseconds look_every_;
  mutable std::mutex mutex_;  // guards paused_until_ and wake_ (and orders the stop's wake)
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> paused_until_;
  bool wake_ = false;
  std::unique_ptr<TrayIcon> icon_;
  std::jthread watch_;
};

}  // namespace qorva
