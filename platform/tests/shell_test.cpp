// The shell half of the Linux backend against a private session bus with a recording
// notification server.
// Linux's mapping alone: on Windows the calls are the system's, seen through the memory
// cleaner's trim test and the tools' real-shell balloon.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "testing/private_session_bus.h"
#include "testing/recording_notification_server.h"
#include "testing/test_support.h"
#include "platform/win32_backend.h"

namespace qorva::win32 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qorva::testing::PrivateSessionBus;
using qorva::testing::RecordingNotificationServer;

using qorva::testing::ScopedEnv;

// Builds a fresh record for one call. The uID is always 1001, so two records made for the same
// window name the same icon, and a different window is what makes a different icon. Title and text
// are filled in whatever the flags say; it is NIF_INFO that asks for them to be shown as a
// balloon.
NOTIFYICONDATAW record(HWND hwnd, UINT flags, HICON icon, const std::u16string& title,
                       const std::u16string& text) {
  NOTIFYICONDATAW nid;
  // Cleared first so that the members no test sets, such as the tip, reach the shell as zero
  // rather than as stack leftovers.
  std::memset(&nid, 0, sizeof nid);
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = 1001;
  nid.uFlags = flags;
  nid.hIcon = icon;
  put_field(nid.szInfoTitle, title);
  put_field(nid.szInfo, text);
  return nid;
}

// gtest builds a new fixture for each test, so each one starts with its own bus and folder. A test
// that expects a balloon to arrive also starts a RecordingNotificationServer; the bus alone has
// nobody to answer.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : shell(system_backend()) {
    icon = qorva::testing::write_file(tmp / "talvoLOGO.ico", "icon");
  }
  // Each call makes another window, so a test that must reach the same icon again has to keep the
  // handle. The fixture does not destroy them.
  HWND window() {
    return shell.create_window(0, u"STATIC", u"QORVA Notification", 0, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr, nullptr);
  }

  // Declared before the backend reference so that the private bus exists before system_backend()
  // is called; members are built in this order and torn down in reverse.
  PrivateSessionBus bus;
  Backend& shell;
  qorva::testing::TempFolder tmp{"qorva-shell"};
  std::string icon;
};

TEST_F(ShellTest, ABalloonIsANotificationThatAModifyReplacesAndADeleteCloses) {
  RecordingNotificationServer server;
  HWND hwnd = window();
  // Widens byte by byte, which is right only while the temporary path is plain ASCII.
  std::u16string path(icon.begin(), icon.end());
  HANDLE image = shell.load_image(nullptr, path.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE);
  ASSERT_NE(image, nullptr);

  auto nid = record(hwnd, NIF_INFO | NIF_ICON | NIF_TIP, static_cast<HICON>(image),
                    u"QORVA Security", u"进程已终止");
  ASSERT_EQ(shell.shell_notify_icon(NIM_ADD, &nid), TRUE);
  // Same window and uID as the first record but without NIF_ICON, so it addresses the icon already
  // added; the delete below reuses it, as only those two fields matter there.
  auto changed = record(hwnd, NIF_INFO, nullptr, u"second", u"line one\nline two");
  ASSERT_EQ(shell.shell_notify_icon(NIM_MODIFY, &changed), TRUE);
  ASSERT_EQ(shell.shell_notify_icon(NIM_DELETE, &changed), TRUE);
  ASSERT_TRUE(server.wait_for(2, 5s));
  ASSERT_TRUE(server.wait_for_closed(1, 5s));

  auto got = server.notifications();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].app_name, "QORVA");
  EXPECT_EQ(got[0].replaces_id, 0u);
  EXPECT_EQ(got[0].icon, icon);
  EXPECT_EQ(got[0].summary, "QORVA Security");
  EXPECT_EQ(got[0].body, "进程已终止");
  // The modify names the first balloon's id, so the server replaces that one instead of stacking a
  // second; a single close then ends both.
  EXPECT_EQ(got[1].replaces_id, got[0].id);
  EXPECT_EQ(got[1].icon, icon);  // a modify without NIF_ICON keeps the icon
  EXPECT_EQ(got[1].body, "line one\nline two");
  EXPECT_EQ(server.closed(), std::vector<uint32_t>{got[0].id});

  EXPECT_EQ(shell.shell_notify_icon(NIM_MODIFY, &changed), FALSE);  // deleted already
  EXPECT_EQ(shell.shell_notify_icon(NIM_DELETE, &changed), FALSE);
}

TEST_F(ShellTest, AnIconWithoutABalloonOnlyRegistersAndAddingItTwiceFails) {
  RecordingNotificationServer server;
  HWND hwnd = window();
  HICON stock = shell.load_icon(nullptr, IDI_APPLICATION);
  ASSERT_NE(stock, nullptr);
  auto plain = record(hwnd, NIF_ICON | NIF_TIP, stock, u"", u"");
  EXPECT_EQ(shell.shell_notify_icon(NIM_ADD, &plain), TRUE);
  EXPECT_EQ(shell.shell_notify_icon(NIM_ADD, &plain), FALSE);
  auto info = record(hwnd, NIF_INFO, nullptr, u"t", u"b");
  // The icon has shown no balloon yet, so this modify raises the first one, and replaces_id is 0
  // below.
  EXPECT_EQ(shell.shell_notify_icon(NIM_MODIFY, &info), TRUE);
  ASSERT_TRUE(server.wait_for(1, 5s));
  auto got = server.notifications();
  // Just one notification in all: the plain add sent none.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].replaces_id, 0u);
  EXPECT_EQ(got[0].icon, "application-x-executable");
  EXPECT_EQ(shell.shell_notify_icon(NIM_DELETE, &info), TRUE);

  // The same id on another window is another icon.
  auto other = record(window(), NIF_INFO, nullptr, u"t", u"b");
  EXPECT_EQ(shell.shell_notify_icon(NIM_ADD, &other), TRUE);
}

TEST_F(ShellTest, HalfASurrogatePairIsDroppedFromTheText) {
  RecordingNotificationServer server;
  std::u16string text = u"ok ";
  text += char16_t(0xD83D);  // a high surrogate with no partner: the field was cut there
  // The title holds U+1F600, the whole pair D83D DE00, and must survive; the text ends in the same
  // D83D with nothing after it, and only that unit is dropped.
  auto nid = record(window(), NIF_INFO, nullptr, u"\U0001F600 smile", text);
  ASSERT_EQ(shell.shell_notify_icon(NIM_ADD, &nid), TRUE);
  ASSERT_TRUE(server.wait_for(1, 5s));
  EXPECT_EQ(server.notifications()[0].body, "ok ");
  EXPECT_EQ(server.notifications()[0].summary, "\U0001F600 smile");
}

TEST_F(ShellTest, WithoutABusOrAServerTheCallFails) {
  auto nid = record(window(), NIF_INFO, nullptr, u"t", u"b");
  // A bus with nobody serving notifications.
  EXPECT_EQ(shell.shell_notify_icon(NIM_ADD, &nid), FALSE);
  {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // Cleared as well because a D-Bus client may otherwise fall back to the socket named "bus" in
    // this folder.
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto plain = record(window(), NIF_ICON, nullptr, u"", u"");
    // Without a bus even an icon that has no balloon to send is refused.
    EXPECT_EQ(shell.shell_notify_icon(NIM_ADD, &plain), FALSE);
    EXPECT_EQ(shell.shell_notify_icon(NIM_ADD, &nid), FALSE);
  }
  EXPECT_EQ(shell.shell_notify_icon(NIM_ADD, nullptr), FALSE);
  auto small = nid;
  small.cbSize = 8;  // a layout this shell does not know
  EXPECT_EQ(shell.shell_notify_icon(NIM_ADD, &small), FALSE);
}

TEST_F(ShellTest, WindowsAndIconsAreHandles) {
  HWND a = window(), b = window();
  EXPECT_NE(a, b);
  EXPECT_EQ(shell.destroy_window(a), TRUE);
  EXPECT_EQ(shell.destroy_window(a), FALSE);
  std::u16string missing = u"/nonexistent/talvoLOGO.ico";
  std::u16string path(icon.begin(), icon.end());
  EXPECT_EQ(shell.load_image(nullptr, missing.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE), nullptr);
  // Without LR_LOADFROMFILE the name is not taken as a path, so even an existing file gives null.
  EXPECT_EQ(shell.load_image(nullptr, path.c_str(), IMAGE_ICON, 0, 0, 0), nullptr);
  EXPECT_EQ(shell.load_image(nullptr, path.c_str(), 0 /* bitmap */, 0, 0, LR_LOADFROMFILE),
            nullptr);
  EXPECT_EQ(shell.load_icon(nullptr, MAKEINTRESOURCEW(1)), nullptr);
}

}  // namespace
}  // namespace qorva::win32
