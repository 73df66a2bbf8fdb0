// The tray's texts and menu: one table for both systems.
#include <iterator>

#include "host/tray_icon.h"

namespace qorva {

namespace {

// The match is exact: "en-US" or an empty language gives Chinese.
bool english(const TrayStatus& status) {
  return status.language == "en";
}

std::string text(const TrayStatus& status, const char* zh, const char* en) {
  return english(status) ? en : zh;
}

}  // namespace

std::vector<TrayMenuEntry> tray_menu(const TrayStatus& s) {
  std::vector<TrayMenuEntry> menu;
  menu.push_back({TrayCommand::open, text(s, "打开 QORVA", "Open QORVA")});
  // The last two values are enabled and separator_before: during a scan the entry keeps its place
  // but is disabled.
  menu.push_back({TrayCommand::quick_scan, text(s, "快速扫描", "Quick scan"), !s.scanning, true});
  // One protection entry is added for the current state, so the menu has four entries in each. A
  // new TrayProtection value needs its own case here and in tray_state_text.
  switch (s.protection) {
    case TrayProtection::on:
      menu.push_back(
          {TrayCommand::pause, text(s, "暂停防护 15 分钟", "Pause protection for 15 minutes")});
      break;
    case TrayProtection::paused:
      menu.push_back({TrayCommand::resume, text(s, "恢复防护", "Resume protection")});
      break;
    case TrayProtection::off:
      menu.push_back({TrayCommand::turn_on, text(s, "开启防护", "Turn on protection")});
      break;
  }
  menu.push_back({TrayCommand::quit, text(s, "退出 QORVA", "Quit QORVA"), true, true});
  return menu;
}

std::string tray_title() {
  return "QORVA Security";
}

// The content counts only while the protection is on; the scanning suffix is added in every state.
// On, out of date and scanning gives "Protected, content out of date, scanning".
std::string tray_state_text(const TrayStatus& s) {
  std::string state;
  switch (s.protection) {
    case TrayProtection::on:
      // Never nicer than the home page: the same words over the same content.
      switch (s.content) {
        case TrayContent::current:
          state = text(s, "已受保护", "Protected");
          break;
        case TrayContent::demonstration:
          state = text(s, "演示内容", "Demonstration content");
          break;
        case TrayContent::out_of_date:
          state = text(s, "已受保护，内容已过期", "Protected, content out of date");
          break;
      }
      break;
    case TrayProtection::paused:
      state = text(s, "存在风险: 防护已暂停", "At risk: protection paused");
      break;
    case TrayProtection::off:
      state = text(s, "存在风险: 主动防御已关闭", "At risk: active defense is off");
      break;
  }
  if (s.scanning) state += text(s, "，正在扫描", ", scanning");
  return state;
}

// Demonstration content alone does not warn, though the state text names it.
bool tray_warns(const TrayStatus& s) {
  return s.protection != TrayProtection::on || s.content == TrayContent::out_of_date;
}

bool run_tray_command(const TrayActions& a, int command) {
  using Action = std::function<void()> TrayActions::*;
  // In the order of TrayCommand's numbers, from 1.
  static constexpr Action ACTIONS[] = {&TrayActions::open_window, &TrayActions::quick_scan,
                                       &TrayActions::pause,       &TrayActions::resume,
                                       &TrayActions::turn_on,     &TrayActions::quit};
  // Checked before the table is indexed: quit is 6 and reads ACTIONS[5], while 0 and 7 are
  // refused. A new command must go into the enum and the table at the same position.
  if (command < 1 || command > static_cast<int>(std::size(ACTIONS))) return false;
  const std::function<void()>& action = a.*ACTIONS[command - 1];
  // Calling an empty std::function would throw std::bad_function_call.
  if (!action) return false;
  // Runs on the caller's thread, and true is returned only after the action has finished.
  action();
  return true;
}

}  // namespace qorva
