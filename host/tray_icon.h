#pragma once
// The console's tray icon while it runs: a status notifier item on the session bus on Linux, a
// notification-area icon of its own on Windows (the balloons keep theirs). It shows the state
// it is given and hands each menu entry to the action its owner gave.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qorva {

enum class TrayProtection { on, off, paused };
// The engines' content as the home page judges it: current, the demonstration content an install
// ships with, or out of date.
enum class TrayContent { current, demonstration, out_of_date };

struct TrayStatus {
  TrayProtection protection = TrayProtection::on;
  bool scanning = false;
  std::string language = "zh";  // the page's: "en", else Chinese
  TrayContent content = TrayContent::current;
  bool operator==(const TrayStatus&) const = default;
};

// The menu's commands; their numbers are the menu items' ids on both systems.
enum class TrayCommand : int { open = 1, quick_scan, pause, resume, turn_on, quit };

// Run on the tray's own thread: an action may ask for anything but the tray's end.
struct TrayActions {
  std::function<void()> open_window;
  std::function<void()> quick_scan;
  std::function<void()> pause;
  std::function<void()> resume;
  std::function<void()> turn_on;
  std::function<void()> quit;
};

struct TrayMenuEntry {
  TrayCommand command;
  std::string label;
  bool enabled = true;
  bool separator_before = false;
};

// What the icon says for a status, the same on both systems.
std::vector<TrayMenuEntry> tray_menu(const TrayStatus& status);
std::string tray_title();
std::string tray_state_text(const TrayStatus& status);
// The warning variant of the icon: the protection does not run, or its content is out of date.
bool tray_warns(const TrayStatus& status);
// Calls the action of a command; false for a number that is no command or an action not given.
bool run_tray_command(const TrayActions& actions, int command);

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // From any thread; the icon, tooltip and menu follow.
  virtual void set_status(const TrayStatus& status) = 0;
};

// Shows the icon (the install's icon file, its warning variant made from it). Never throws:
// without a tray to show it in, the console goes on without one and a line says so once.
std::unique_ptr<TrayIcon> make_tray_icon(TrayActions actions, const std::string& icon_path,
                                         const TrayStatus& status);

}  // namespace qorva
