// The tray icon: on Linux a status notifier item on a private session bus with a watcher of the
// test's own; on Windows (under Wine) the shell's icon, its window messages and the records of
// the calls.
#include "host/tray_icon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/tray_icon_image.h"
#include "testing/test_support.h"

#ifdef _WIN32
#include "platform/win32_backend.h"
#else
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/private_session_bus.h"
#include "testing/status_notifier_host.h"
#endif

namespace qorva {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

const std::string DEMO_ICON = std::string(QORVA_DEMO_DIR) + "/talvoLOGO.ico";

// What each action was called, by name.
struct ActionCounts {
  std::mutex mutex;
  std::map<std::string, int> calls;
  TrayActions actions() {
    auto count = [this](const char* name) {
      return [this, name] {
        std::lock_guard lock(mutex);
        ++calls[name];
      };
    };
    return {count("open"),   count("quick_scan"), count("pause"),
            count("resume"), count("turn_on"),    count("quit")};
  }
  std::map<std::string, int> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

const char* action_name(TrayCommand c) {
  switch (c) {
    case TrayCommand::open:
      return "open";
    case TrayCommand::quick_scan:
      return "quick_scan";
    case TrayCommand::pause:
      return "pause";
    case TrayCommand::resume:
      return "resume";
    case TrayCommand::turn_on:
      return "turn_on";
    case TrayCommand::quit:
      return "quit";
  }
  return "";
}

// The statuses the icon is seen in, with the menu each must show (the entry that switches the
// protection follows the state; a quick scan is not offered while one runs).
struct StatusCase {
  TrayStatus status;
  std::vector<std::pair<std::string, bool>> menu;  // label, enabled
  bool warns;
};
const std::vector<StatusCase>& status_cases() {
  static const std::vector<StatusCase> cases = {
      {{TrayProtection::on, false, "zh"},
       {{"打开 QORVA", true}, {"快速扫描", true}, {"暂停防护 15 分钟", true}, {"退出 QORVA", true}},
       false},
      {{TrayProtection::off, false, "en"},
       {{"Open QORVA", true},
        {"Quick scan", true},
        {"Turn on protection", true},
        {"Quit QORVA", true}},
       true},
      {{TrayProtection::paused, false, "zh"},
       {{"打开 QORVA", true}, {"快速扫描", true}, {"恢复防护", true}, {"退出 QORVA", true}},
       true},
      {{TrayProtection::on, true, "en"},
       {{"Open QORVA", true},
        {"Quick scan", false},
        {"Pause protection for 15 minutes", true},
        {"Quit QORVA", true}},
       false},
  };
  return cases;
}

TEST(TrayMenu, EachStatusShowsItsEntriesAndStateInItsLanguage) {
  for (const StatusCase& c : status_cases()) {
    SCOPED_TRACE(tray_state_text(c.status));
    std::vector<std::pair<std::string, bool>> shown;
    for (const TrayMenuEntry& e : tray_menu(c.status)) shown.emplace_back(e.label, e.enabled);
    EXPECT_EQ(shown, c.menu);
    EXPECT_EQ(tray_warns(c.status), c.warns);
  }
  EXPECT_EQ(tray_state_text({TrayProtection::off, true, "zh"}),
            "存在风险: 主动防御已关闭，正在扫描");
  EXPECT_EQ(tray_state_text({TrayProtection::on, false, "fr"}), "已受保护");
  // The content's state in the home page's words while the protection runs; a protection that
  // does not run says so first. Out-of-date content warns, demonstration content does not.
  struct ContentCase {
    TrayStatus status;
    const char* text;
    bool warns;
  };
  const std::vector<ContentCase> content_cases = {
      {{TrayProtection::on, false, "zh", TrayContent::demonstration}, "演示内容", false},
      {{TrayProtection::on, false, "en", TrayContent::demonstration},
       "Demonstration content",
       false},
      {{TrayProtection::on, false, "zh", TrayContent::out_of_date}, "已受保护，内容已过期", true},
      {{TrayProtection::on, true, "en", TrayContent::out_of_date},
       "Protected, content out of date, scanning",
       true},
      {{TrayProtection::paused, false, "zh", TrayContent::demonstration},
       "存在风险: 防护已暂停",
       true},
      {{TrayProtection::off, false, "en", TrayContent::out_of_date},
       "At risk: active defense is off",
       true},
  };
  for (const ContentCase& c : content_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tray_state_text(c.status), c.text);
    EXPECT_EQ(tray_warns(c.status), c.warns);
  }
  ActionCounts counts;
  TrayActions actions = counts.actions();
  EXPECT_FALSE(run_tray_command(actions, 0));
  EXPECT_FALSE(run_tray_command(actions, 7));
  actions.quit = nullptr;
  EXPECT_FALSE(run_tray_command(actions, static_cast<int>(TrayCommand::quit)));
  EXPECT_TRUE(counts.taken().empty());
}

TEST(TrayIconImage, TheInstallsIconDecodesAndItsWarningVariantDiffers) {
  std::vector<IconImage> images = read_icon_file(DEMO_ICON);
  ASSERT_EQ(images.size(), 3u);
  for (size_t i = 0; i < images.size(); ++i) {
    const int size = 16 * static_cast<int>(i + 1);
    SCOPED_TRACE(size);
    EXPECT_EQ(images[i].width, size);
    EXPECT_EQ(images[i].height, size);
    // The shield's accent (#0067c0) in the middle, opaque; the corners clear.
    const uint32_t middle = images[i].argb[size * (size / 3) + size / 2];
    EXPECT_EQ(middle, 0xFF0067C0u);
    EXPECT_EQ(images[i].argb[0] >> 24, 0u);
    IconImage warning = warning_variant(images[i]);
    EXPECT_EQ(warning.argb.size(), images[i].argb.size());
    const uint32_t amber = warning.argb[size * (size / 3) + size / 2];
    EXPECT_EQ(amber, 0xFFC77700u);
    EXPECT_EQ(warning.argb[0] >> 24, 0u);  // the shape is the icon's own
  }
  // Broken files give what came before the break, never more than they hold.
  const std::string bytes = testing::read_file(DEMO_ICON);
  std::string huge_count = bytes;
  huge_count[4] = '\xFF';
  huge_count[5] = '\xFF';
  std::string past_end = bytes;
  past_end[6 + 16 + 15] = '\x7F';  // the second entry's offset
  std::string wide = bytes;
  wide[bytes[6 + 12] + 4] = '\x01';  // the first image's width past 256
  wide[bytes[6 + 12] + 5] = '\x10';
  const std::vector<std::pair<std::string, size_t>> broken = {
      {"", 0},
      {bytes.substr(0, 5), 0},
      {bytes.substr(0, 6 + 16 + 8), 0},
      {bytes.substr(0, bytes.size() - 1), 2},
      {huge_count, 3},
      {past_end, 1},
      {wide, 2},
      {std::string("\0\0\2\0\1\0", 6) + bytes.substr(6), 0},  // a cursor file
  };
  for (const auto& [data, count] : broken) {
    SCOPED_TRACE(data.size());
    EXPECT_EQ(decode_icon(data).size(), count);
  }
  testing::TempFolder folder;
  EXPECT_TRUE(read_icon_file(folder / "missing.ico").empty());
  EXPECT_TRUE(
      read_icon_file(testing::write_file(folder / "big.ico", bytes + std::string(1 << 20, '\0')))
          .empty());
}

#ifndef _WIN32

// ---- Linux: the item on a private session bus ---------------------------------------------

class TrayOverDBus : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      bus_ = std::make_unique<testing::PrivateSessionBus>();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no private session bus: " << e.what();
    }
  }
  std::unique_ptr<testing::PrivateSessionBus> bus_;
};

TEST_F(TrayOverDBus, TheItemRegistersAndShowsEachStatus) {
  testing::TestWatcher watcher;
  testing::LogCapture log;
  ActionCounts counts;
  auto tray = make_tray_icon(counts.actions(), DEMO_ICON, status_cases()[0].status);
  ASSERT_TRUE(watcher.wait_for(1));
  const std::string service = watcher.registered()[0];
  EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << service;
  EXPECT_TRUE(eventually([&] { return log.contains("[托盘] 托盘图标已显示"); }));

  testing::TrayHostView host;
  EXPECT_EQ(host.item_text(service, "Id"), "qorva");
  EXPECT_EQ(host.item_text(service, "IconName"), "");  // the install's pictures, not a theme's
  for (const StatusCase& c : status_cases()) {
    SCOPED_TRACE(tray_state_text(c.status));
    tray->set_status(c.status);
    const char* status = c.warns ? "NeedsAttention" : "Active";
    EXPECT_TRUE(eventually([&] { return host.item_text(service, "Status") == status; }));
    EXPECT_EQ(host.tooltip(service), "QORVA Security | " + tray_state_text(c.status));
    EXPECT_EQ(host.icon_middle(service), c.warns ? 0xFFC77700u : 0xFF0067C0u);
    std::vector<std::pair<std::string, bool>> shown;
    for (const auto& e : host.menu(service)) shown.emplace_back(e.label, e.enabled);
    EXPECT_EQ(shown, c.menu);
  }
  EXPECT_EQ(watcher.registered().size(), 1u);
}

TEST_F(TrayOverDBus, EachEntryShownCallsItsActionAndNoOther) {
  testing::TestWatcher watcher;
  ActionCounts counts;
  auto tray = make_tray_icon(counts.actions(), DEMO_ICON, {});
  ASSERT_TRUE(watcher.wait_for(1));
  const std::string service = watcher.registered()[0];
  testing::TrayHostView host;
  for (const StatusCase& c : status_cases()) {
    SCOPED_TRACE(tray_state_text(c.status));
    tray->set_status(c.status);
    ASSERT_TRUE(eventually([&] {
      auto menu = host.menu(service);
      return menu.size() == c.menu.size() && menu[2].label == c.menu[2].first &&
             menu[1].enabled == c.menu[1].second;
    }));
    for (const auto& entry : host.menu(service)) {
      host.click(service, entry.id);
      std::map<std::string, int> want;
      if (entry.enabled) want[action_name(static_cast<TrayCommand>(entry.id))] = 1;
      // The click is answered before its action runs.
      EXPECT_TRUE(eventually(
          [&] {
            std::lock_guard lock(counts.mutex);
            return counts.calls == want;
          },
          2s))
          << entry.label;
      counts.taken();
    }
  }
  // Entries the menu does not show now (a host's stale menu), and other events, do nothing.
  tray->set_status({TrayProtection::on, false, "zh"});
  ASSERT_TRUE(eventually([&] { return host.menu(service)[2].label == "暂停防护 15 分钟"; }));
  host.click(service, static_cast<int>(TrayCommand::resume));
  host.click(service, static_cast<int>(TrayCommand::turn_on));
  GVariant* hovered = host.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", static_cast<int>(TrayCommand::quit),
                                              "hovered", g_variant_new_int32(0), 0u));
  if (hovered) g_variant_unref(hovered);
  // A left click on the icon opens the window.
  host.activate(service);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(counts.mutex);
    return counts.calls.count("open") == 1;
  }));
  EXPECT_EQ(counts.taken(), (std::map<std::string, int>{{"open", 1}}));
}

TEST_F(TrayOverDBus, NoWatcherIsSaidOnceAndOneThatComesLaterGetsTheItem) {
  testing::LogCapture log;
  auto tray = make_tray_icon({}, DEMO_ICON, {});
  const std::string line = "[托盘] 没有托盘宿主 (StatusNotifierWatcher), 不显示托盘图标";
  ASSERT_TRUE(eventually([&] { return log.contains(line); }));
  tray->set_status({TrayProtection::off, false, "zh"});
  testing::TestWatcher watcher;
  ASSERT_TRUE(watcher.wait_for(1));
  EXPECT_EQ(log.count(line), 1u);
  EXPECT_TRUE(eventually([&] { return log.contains("[托盘] 托盘图标已显示"); }));
}

TEST_F(TrayOverDBus, AWatcherThatGoesAndComesBackGetsTheItemAgain) {
  testing::LogCapture log;
  std::unique_ptr<TrayIcon> tray;
  std::string first;
  {
    testing::TestWatcher watcher;
    tray = make_tray_icon({}, DEMO_ICON, {});
    ASSERT_TRUE(watcher.wait_for(1));
    first = watcher.registered()[0];
  }
  EXPECT_TRUE(
      eventually([&] { return log.contains("[托盘] 托盘宿主已离开, 它回来时图标重新注册"); }));
  testing::TestWatcher again;
  ASSERT_TRUE(again.wait_for(1));
  EXPECT_EQ(again.registered(), std::vector<std::string>{first});
  EXPECT_EQ(log.count("[托盘] 托盘图标已显示"), 1u);
}

TEST(TrayWithoutBus, TheConsoleGoesOnAndSaysSo) {
  testing::TempFolder folder;
  struct Case {
    const char* name;
    std::optional<std::string> address, runtime;
  };
  const std::vector<Case> cases = {
      {"a bus that is not there", "unix:path=" + folder / "no-bus", std::nullopt},
      // No address and no bus in the runtime folder: none is started either.
      {"no session at all", std::nullopt, folder.path().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.address);
    env.set("XDG_RUNTIME_DIR", c.runtime);
    testing::LogCapture log;
    {
      auto tray = make_tray_icon({}, DEMO_ICON, {});
      tray->set_status({TrayProtection::off, false, "en"});
      ASSERT_TRUE(eventually([&] { return !log.starting_with("[托盘] 没有会话总线").empty(); }));
    }
    EXPECT_EQ(log.starting_with("[托盘]").size(), 1u);
  }
}

#else

// ---- Windows: the shell's icon and the hidden window's messages ---------------------------

constexpr UINT CALLBACK_MESSAGE = WM_APP + 20;

std::vector<win32::RecordingBackend::Call> notify_calls(const win32::RecordingBackend& r,
                                                        DWORD message) {
  std::vector<win32::RecordingBackend::Call> out;
  for (auto& c : r.calls_of("Shell_NotifyIconW")) {
    if (c.message == message) out.push_back(c);
  }
  return out;
}

// The popup menu the tray's window opened, shown by this process.
HWND open_menu() {
  struct Search {
    HWND found = nullptr;
  } search;
  ::EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        wchar_t name[16] = {};
        DWORD pid = 0;
        ::GetWindowThreadProcessId(hwnd, &pid);
        ::GetClassNameW(hwnd, name, 16);
        if (pid == ::GetCurrentProcessId() && std::wstring(name) == L"#32768" &&
            ::IsWindowVisible(hwnd)) {
          reinterpret_cast<Search*>(param)->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Wine makes windows only on a display, and its explorer (the tray) takes the display of the
// prefix's first program: tray_icon_windows.sh runs this in a prefix and an X display of its own.
TEST(TrayOnWindows, TheIconItsMessagesAndTheMenusCommands) {
  if (testing::under_wine() && !getenv("QORVA_TRAY_OWN_DISPLAY")) {
    GTEST_SKIP() << "under Wine this runs in tray_icon_windows.sh, with a display of its own";
  }
  win32::RecordingBackend recording(win32::system_backend());
  win32::ScopedBackend scoped(recording);
  testing::LogCapture log;
  ActionCounts counts;
  auto tray = make_tray_icon(counts.actions(), DEMO_ICON, {});
  ASSERT_TRUE(eventually([&] { return !notify_calls(recording, NIM_ADD).empty(); }))
      << ::testing::PrintToString(log.lines());
  GTEST_LOG_(INFO) << "the shell "
                   << (notify_calls(recording, NIM_ADD)[0].result ? "took" : "refused")
                   << " the icon";
  const auto added = notify_calls(recording, NIM_ADD)[0];
  EXPECT_EQ(added.record.uID, 1u);
  EXPECT_EQ(added.record.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(added.record.uCallbackMessage, CALLBACK_MESSAGE);
  EXPECT_NE(added.record.hIcon, nullptr);
  EXPECT_EQ(win32::utf8_text(win32::field_text(added.record.szTip, 128)),
            "QORVA Security\n已受保护");
  const HWND hwnd = added.record.hWnd;
  ASSERT_NE(hwnd, nullptr);
  // Under Wine the shell takes it when its explorer has a tray (a display); the log says which.
  EXPECT_TRUE(log.contains(added.result ? "[托盘] 托盘图标已显示"
                                        : "[托盘] 任务栏没有接受托盘图标, 它重新启动时再添加"));

  // A left click opens the window; each command of the menu shown calls its action.
  ::SendMessageW(hwnd, CALLBACK_MESSAGE, 1, WM_LBUTTONUP);
  EXPECT_EQ(counts.taken(), (std::map<std::string, int>{{"open", 1}}));
  TrayStatus current;
  NOTIFYICONDATAW changed = added.record;
  for (const StatusCase& c : status_cases()) {
    SCOPED_TRACE(tray_state_text(c.status));
    if (!(c.status == current)) {
      recording.clear();
      tray->set_status(c.status);
      current = c.status;
      ASSERT_TRUE(eventually([&] { return !recording.calls_of("Shell_NotifyIconW").empty(); }));
      changed = recording.calls_of("Shell_NotifyIconW").back().record;
      EXPECT_EQ(changed.uID, 1u);
    }
    EXPECT_EQ(win32::utf8_text(win32::field_text(changed.szTip, 128)),
              "QORVA Security\n" + tray_state_text(c.status));
    EXPECT_EQ(changed.hIcon == added.record.hIcon, !c.warns);
    for (int id = 1; id <= 6; ++id) {
      ::SendMessageW(hwnd, WM_COMMAND, id, 0);
      std::map<std::string, int> want;
      for (const TrayMenuEntry& e : tray_menu(c.status)) {
        if (static_cast<int>(e.command) == id && e.enabled) want[action_name(e.command)] = 1;
      }
      EXPECT_EQ(counts.taken(), want) << id;
    }
  }

  // An explorer that starts again gets the icon again.
  recording.clear();
  ::SendMessageW(hwnd, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_EQ(notify_calls(recording, NIM_ADD).size(), 1u);
  EXPECT_EQ(notify_calls(recording, NIM_ADD)[0].record.hWnd, hwnd);

  // A right click opens the menu of the status, in its language; a cancel closes it.
  tray->set_status(status_cases()[1].status);
  ::PostMessageW(hwnd, CALLBACK_MESSAGE, 1, WM_RBUTTONUP);
  HWND menu_window = nullptr;
  if (eventually([&] { return (menu_window = open_menu()) != nullptr; }, 5s)) {
    HMENU menu = reinterpret_cast<HMENU>(::SendMessageW(menu_window, MN_GETHMENU, 0, 0));
    std::vector<std::string> labels;
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
      wchar_t text[64] = {};
      if (::GetMenuStringW(menu, i, text, 64, MF_BYPOSITION) > 0) {
        labels.push_back(win32::utf8_text(std::u16string(reinterpret_cast<char16_t*>(text))));
      }
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Open QORVA", "Quick scan", "Turn on protection",
                                                "Quit QORVA"}));
    ::PostMessageW(hwnd, WM_CANCELMODE, 0, 0);
    EXPECT_TRUE(eventually([&] { return open_menu() == nullptr; }, 5s));
  } else {
    GTEST_LOG_(INFO) << "no popup menu seen (no display for Wine): its entries are not checked";
  }

  // The icon goes with the tray.
  recording.clear();
  tray.reset();
  ASSERT_EQ(notify_calls(recording, NIM_DELETE).size(), 1u);
  EXPECT_EQ(notify_calls(recording, NIM_DELETE)[0].record.uID, 1u);
  EXPECT_TRUE(counts.taken().empty());
}

#endif

}  // namespace
}  // namespace qorva
