// The tray notice: the record it hands the shell, through the recording backend, and on Linux
// one balloon that reaches a notification server on a private session bus.
#include "console/tray_notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "common/utf8.h"
#include "testing/test_support.h"
#ifndef _WIN32
#include "testing/private_session_bus.h"
#include "testing/recording_notification_server.h"
#endif
#include "platform/win32_backend.h"

namespace qorva {
namespace {

using ::testing::ElementsAre;
using win32::RecordingBackend;
using win32::ScopedBackend;

using testing::LogCapture;

// Each test runs show_windows_notification against a recorder in place of the shell, then checks
// the calls and the record that were captured. The recorder is declared before the scope object
// built from it, so it exists first and is destroyed last; keep that order.
class TrayNoticeTest : public ::testing::Test {
 protected:
  TrayNoticeTest() : scoped(shell) {
    // These bytes are not a real icon. The file only has to exist, because the code under test
    // checks the path before it calls LoadImageW, and the recorder's icon_load_succeeds decides
    // whether that load works.
    icon = testing::write_file(tmp / "talvoLOGO.ico", "icon bytes");
  }

  // A wrong count is reported without stopping the test. With no call at all it hands back a
  // default record, so the caller's checks fail normally instead of indexing an empty vector.
  RecordingBackend::Call only_notify() {
    auto calls = shell.calls_of("Shell_NotifyIconW");
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? RecordingBackend::Call{} : calls[0];
  }

  RecordingBackend shell;
  ScopedBackend scoped;
  LogCapture captured;
  testing::TempFolder tmp{"qorva-tray"};
  std::string icon;
};

// n is the capacity of the fixed array in UTF-16 units, terminator included, not the length of the
// text expected in it.
std::u16string field(const WCHAR* f, size_t n) {
  return win32::field_text(f, n);
}

// The browser road's last word: no way to open the page; the balloon says so in the page's
// language and names the address file that is kept.
TEST_F(TrayNoticeTest, NoWayInSaysSoInThePagesLanguage) {
  struct Case {
    Language language;
    std::u16string starts;
  };
  for (const Case& c :
       std::vector<Case>{{Language::zh, u"QORVA 正在后台防护，但无法打开它的窗口"},
                         {Language::en, u"QORVA is protecting in the background"}}) {
    shell.clear();
    EXPECT_TRUE(show_no_way_in_notice(c.language, "C:\\a\\qorva-page-1.url", icon));
    auto call = only_notify();
    const std::u16string text = field(call.record.szInfo, 256);
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << language_code(c.language);
    EXPECT_NE(text.find(u"qorva-page-1.url"), std::u16string::npos) << language_code(c.language);
    EXPECT_EQ(field(call.record.szInfoTitle, 64), u"QORVA Security");
  }
}

TEST_F(TrayNoticeTest, TheRecordCarriesEveryFieldAsGiven) {
  EXPECT_TRUE(show_windows_notification("QORVA Security", "进程已终止", icon));

  auto window = shell.calls_of("CreateWindowExW");
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].text1, u"STATIC");
  EXPECT_EQ(window[0].text2, u"QORVA Notification");
  EXPECT_EQ(window[0].number1, 0u);
  EXPECT_EQ(window[0].number2, 0u);
  auto image = shell.calls_of("LoadImageW");
  ASSERT_EQ(image.size(), 1u);
  EXPECT_EQ(image[0].text1, utf8_to_utf16(icon));
  EXPECT_EQ(image[0].number1, 1u);   // an icon
  EXPECT_EQ(image[0].number2, 16u);  // from a file

  auto call = only_notify();
  const NOTIFYICONDATAW& r = call.record;
  EXPECT_EQ(call.message, NIM_ADD);
  EXPECT_EQ(r.cbSize, sizeof(NOTIFYICONDATAW));
  // The icon must belong to the window made in this same call, so the handle is compared with the
  // one the recorder gave out.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.hWnd), window[0].handle);
  EXPECT_EQ(r.uID, 1001u);
  // 22 is NIF_INFO (16) + NIF_TIP (4) + NIF_ICON (2). NIF_MESSAGE (1) is absent, which is why the
  // callback message can stay 0.
  EXPECT_EQ(r.uFlags, 22u);
  EXPECT_EQ(r.uCallbackMessage, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.hIcon), image[0].handle);
  EXPECT_EQ(field(r.szTip, 128), u"QORVA Security");
  EXPECT_EQ(r.dwState, 0u);
  EXPECT_EQ(r.dwStateMask, 0u);
  EXPECT_EQ(field(r.szInfo, 256), u"进程已终止");
  EXPECT_EQ(r.uVersion, 4u);
  EXPECT_EQ(field(r.szInfoTitle, 64), u"QORVA Security");
  EXPECT_EQ(r.dwInfoFlags, 1u);
  EXPECT_THAT(captured.lines(), ElementsAre("[通知] 已发送: QORVA Security"));
}

// Three ways to end with a null hIcon: no path given, a path that does not exist (LoadImageW is
// never reached), and an existing file that fails to load (one call). The notice is still sent in
// each case.
TEST_F(TrayNoticeTest, WithoutALoadedIconTheFlagsStillNameOne) {
  struct Case {
    std::optional<std::string> path;
    bool loads;
    size_t load_calls;
  } cases[] = {
      {std::nullopt, true, 0},
      {std::string("/nonexistent/talvoLOGO.ico"), true, 0},
      {icon, false, 1},  // the file is there but is no icon
  };
  for (const auto& c : cases) {
    // Drops the calls of the previous case; only_notify expects exactly one.
    shell.clear();
    shell.icon_load_succeeds = c.loads;
    EXPECT_TRUE(show_windows_notification("t", "m", c.path));
    EXPECT_EQ(shell.calls_of("LoadImageW").size(), c.load_calls) << c.path.value_or("none");
    auto call = only_notify();
    EXPECT_EQ(call.record.hIcon, nullptr);
    EXPECT_EQ(call.record.uFlags, NIF_INFO | NIF_ICON | NIF_TIP);
  }
}

TEST_F(TrayNoticeTest, TextsAreCutInUtf16UnitsWithoutSplittingAPair) {
  const std::string smile = "\U0001F600";  // two UTF-16 units
  // The limits are the array sizes less the terminator: 64 - 1 = 63 for the title and 256 - 1 =
  // 255 for the message. With 61 letters the pair ends at unit 63 and fits; with 62 it would need
  // 64, so the whole pair goes and 62 remain.
  struct Case {
    std::string title, message;
    size_t title_units, message_units;
  } cases[] = {
      {std::string(70, 'T'), std::string(300, 'm'), 63, 255},
      {std::string(63, 'T'), std::string(255, 'm'), 63, 255},
      {"", "", 0, 0},
      {[] {
         // This character is one UTF-16 unit but three UTF-8 bytes, so a cut that counted bytes
         // would stop far short of 63.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "标";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "中";
         return s;
       }(),
       63, 255},
      {std::string(61, 'T') + smile, std::string(253, 'm') + smile, 63, 255},  // pairs fit
      {std::string(62, 'T') + smile, std::string(254, 'm') + smile, 62, 254},  // a pair would not
  };
  for (const auto& c : cases) {
    shell.clear();
    // The log capture is not cleared between cases, so the count before the call is the index of
    // the line this call adds.
    auto lines_before = captured.lines().size();
    ASSERT_TRUE(show_windows_notification(c.title, c.message));
    auto r = only_notify().record;
    EXPECT_EQ(field(r.szInfoTitle, 64).size(), c.title_units) << c.title;
    EXPECT_EQ(field(r.szInfo, 256).size(), c.message_units) << c.message;
    // The unit right after the kept text must be the terminator; for a full title that is index
    // 63, the last of the array.
    EXPECT_EQ(r.szInfoTitle[c.title_units], 0);
    EXPECT_EQ(r.szInfo[c.message_units], 0);
    EXPECT_EQ(captured.lines().at(lines_before), "[通知] 已发送: " + c.title);  // never cut
  }
}

// Both icons carry the same uID, so only the window handle tells them apart. Sharing one window
// would make the second add clash with the first.
TEST_F(TrayNoticeTest, TwoCallsLeaveTwoIconsOnTwoWindows) {
  EXPECT_TRUE(show_windows_notification("a", "1", icon));
  EXPECT_TRUE(show_windows_notification("b", "2", icon));
  auto windows = shell.calls_of("CreateWindowExW");
  auto adds = shell.calls_of("Shell_NotifyIconW");
  ASSERT_EQ(windows.size(), 2u);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_NE(windows[0].handle, windows[1].handle);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(adds[i].message, NIM_ADD);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(adds[i].record.hWnd), windows[i].handle);
    EXPECT_EQ(adds[i].record.uID, 1001u);
  }
  EXPECT_TRUE(shell.calls_of("DestroyWindow").empty());  // icons stay
}

TEST_F(TrayNoticeTest, ARefusingShellIsReportedAsFalse) {
  shell.notify_result = FALSE;
  EXPECT_FALSE(show_windows_notification("QORVA Security", "x", icon));
  EXPECT_THAT(captured.lines(), ElementsAre("[通知] Shell_NotifyIcon 返回失败"));
}

// Linux's backend speaks to the desktop over D-Bus; Windows has its own test of the real shell.
#ifndef _WIN32
TEST(TrayNoticeOverDBus, ABalloonReachesTheNotificationServer) {
  // No recording backend is installed here, so the call goes through the platform's own one. The
  // bus is built before the server and outlives it.
  qorva::testing::PrivateSessionBus bus;
  qorva::testing::RecordingNotificationServer server;
  testing::TempFolder tmp{"qorva-tray"};
  const std::string icon = testing::write_file(tmp / "talvoLOGO.ico", "icon bytes");
  LogCapture captured;

  EXPECT_TRUE(
      show_windows_notification("QORVA Security", "发现一项危险已自动阻止：\n/tmp/evil", icon));
  // Stops the test on a time-out, since got[0] below needs at least one notification.
  ASSERT_TRUE(server.wait_for(1, std::chrono::seconds(5)));
  auto got = server.notifications();
  EXPECT_EQ(got[0].summary, "QORVA Security");
  EXPECT_EQ(got[0].body, "发现一项危险已自动阻止：\n/tmp/evil");
  // The server receives the icon as a path, not as image data.
  EXPECT_EQ(got[0].icon, icon);
  EXPECT_THAT(captured.lines(), ElementsAre("[通知] 已发送: QORVA Security"));
}
#endif

}  // namespace
}  // namespace qorva
