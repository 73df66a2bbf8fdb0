#include "tools/common/tool_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/utf8.h"
#include "platform/install_paths.h"
#include "platform/win32_backend.h"
#include "testing/test_support.h"
#include "tools/common/notifier.h"
#include "tools/common/notifier_state.h"
#include "tools/common/tool_time.h"

namespace qorva::tools {
namespace {

using win32::RecordingBackend;
namespace fs = std::filesystem;

std::u16string u16(const std::string& s) {
  // The result is dereferenced unchecked, so only valid UTF-8 may come in here.
  return *utf8_to_utf16(s);
}
std::u16string field(const WCHAR* f, size_t n) {
  return win32::field_text(f, n);
}

// Puts the recorder and the noting sleeper in place for the length of one test. The entry point's
// tests build on it too.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A window left in the state would make the next balloon skip its window, icon load and add,
    // and so change the recorded calls.
    toast_state() = {};
    previous_sleeper_ = set_tool_sleeper([this](double s) {
      sleeps_.push_back(s);
      // Where the wait falls among the recorded calls.
      order_.push_back("sleep " + std::to_string(s) + " after " +
                       std::to_string(backend_.calls().size()));
    });
    // The file only has to exist, since the notifier checks the path before loading. Its bytes are
    // no image; the recorder answers the load with a handle all the same.
    icon_ = qorva::testing::write_file(dir_ / "talvoLOGO.ico", "icon");
  }
  void TearDown() override {
    // The sleeper holds a pointer to this fixture, so it must be replaced before the fixture goes.
    set_tool_sleeper(previous_sleeper_);
    toast_state() = {};
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : backend_.calls()) {
      // The shell's three steps share one function name, so the message number is added: 0 is
      // NIM_ADD, 1 is NIM_MODIFY and 2 is NIM_DELETE.
      out.push_back(c.function == "Shell_NotifyIconW"
                        ? "Shell_NotifyIconW/" + std::to_string(c.message)
                        : c.function);
    }
    return out;
  }

  RecordingBackend backend_;
  // Declared after the recorder it refers to, so it is destroyed first and the recorder is never
  // in place after its own end.
  win32::ScopedBackend scoped_{backend_};
  Sleeper previous_sleeper_;
  std::vector<double> sleeps_;
  std::vector<std::string> order_;
  qorva::testing::TempFolder folder_{"qorva_frame"};
  // Taken from folder_ and therefore declared after it: members are initialised in the order of
  // their declaration.
  fs::path dir_ = folder_.path();
  std::string icon_;
};

TEST_F(FrameTest, OneBalloonAddsShowsWaitsRemovesAndDestroys) {
  ASSERT_TRUE(show_windows_notification("QORVA Security", "你好", icon_));

  // The list has no LoadIconW, which shows that the stock icon is not asked for once the file has
  // loaded.
  EXPECT_EQ(names(), (std::vector<std::string>{"CreateWindowExW", "LoadImageW",
                                               "Shell_NotifyIconW/0", "Shell_NotifyIconW/1",
                                               "Shell_NotifyIconW/2", "DestroyWindow"}));
  const auto calls = backend_.calls();
  const auto& window = calls[0];
  EXPECT_EQ(window.text1, u"STATIC");
  EXPECT_EQ(window.text2, u"QORVA Notification");
  EXPECT_EQ(window.number1, 0u);
  EXPECT_EQ(window.number2, 0u);
  const auto& image = calls[1];
  EXPECT_EQ(image.text1, u16(icon_));
  EXPECT_EQ(image.number1, 1u);   // IMAGE_ICON
  EXPECT_EQ(image.number2, 16u);  // LR_LOADFROMFILE

  const HWND hwnd = reinterpret_cast<HWND>(window.handle);
  const NOTIFYICONDATAW& add = calls[2].record;
  EXPECT_EQ(add.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(add.hWnd, hwnd);
  EXPECT_EQ(add.uID, 1001u);
  // 6 is NIF_ICON (2) with NIF_TIP (4). Without NIF_INFO (16) the add brings up the icon but no
  // balloon.
  EXPECT_EQ(add.uFlags, 6u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(add.hIcon), image.handle);
  EXPECT_EQ(field(add.szTip, 128), u"QORVA Security");
  EXPECT_EQ(field(add.szInfo, 256), u"");
  EXPECT_EQ(field(add.szInfoTitle, 64), u"");
  EXPECT_EQ(add.uVersion, 0u);
  EXPECT_EQ(add.dwInfoFlags, 0u);

  const NOTIFYICONDATAW& show = calls[3].record;
  EXPECT_EQ(show.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(show.hWnd, hwnd);
  EXPECT_EQ(show.uID, 1001u);
  EXPECT_EQ(show.uFlags, 16u);
  // The null icon and empty tip change nothing on the tray, since the flags of this record name
  // neither of them.
  EXPECT_EQ(show.hIcon, nullptr);
  EXPECT_EQ(field(show.szTip, 128), u"");
  EXPECT_EQ(field(show.szInfo, 256), u"你好");
  EXPECT_EQ(field(show.szInfoTitle, 64), u"QORVA Security");
  EXPECT_EQ(show.dwInfoFlags, 1u);
  EXPECT_EQ(show.uVersion, 4u);

  const NOTIFYICONDATAW& remove = calls[4].record;
  EXPECT_EQ(remove.hWnd, hwnd);
  EXPECT_EQ(remove.uID, 1001u);
  // A delete needs only the window and the id, so the rest of the record stays zero.
  EXPECT_EQ(remove.uFlags, 0u);
  EXPECT_EQ(remove.hIcon, nullptr);
  EXPECT_EQ(field(remove.szInfo, 256), u"");
  EXPECT_EQ(remove.uVersion, 0u);
  EXPECT_EQ(reinterpret_cast<HWND>(calls[5].handle), hwnd);

  // The 4 s wait sits between the show and the remove.
  EXPECT_EQ(order_, (std::vector<std::string>{"sleep 4.000000 after 4"}));
  // With both values absent again, the next balloon starts with a window of its own.
  EXPECT_FALSE(toast_state().toast_hwnd);
  EXPECT_FALSE(toast_state().toast_nid);
}

TEST_F(FrameTest, StockIconWhenTheFileIsMissingUnloadableOrNotGiven) {
  // Each case says whether the file load would succeed and whether it may be tried at all. In the
  // first two it would succeed, so the stock icon there can only come from the check of the path.
  struct Case {
    const char* what;
    std::optional<std::string> path;
    bool load_succeeds;
    bool load_image_called;
  };
  const std::vector<Case> cases{
      {"no path", std::nullopt, true, false},
      {"missing file", (dir_ / "absent.ico").string(), true, false},
      {"load fails", icon_, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counts below are for one balloon, so the calls of the case before must go.
    backend_.clear();
    backend_.icon_load_succeeds = c.load_succeeds;
    ASSERT_TRUE(show_windows_notification("t", "m", c.path));
    EXPECT_EQ(backend_.calls_of("LoadImageW").size(), c.load_image_called ? 1u : 0u);
    const auto stock = backend_.calls_of("LoadIconW");
    ASSERT_EQ(stock.size(), 1u);
    // 32512 is IDI_APPLICATION, a resource number passed in place of a name.
    EXPECT_EQ(stock[0].number1, 32512u);
    // A copy with a name of its own: the iterator found in it is used until the end of the round.
    const auto adds = backend_.calls();
    const auto add = std::find_if(adds.begin(), adds.end(), [](const auto& x) {
      return x.function == "Shell_NotifyIconW" && x.message == NIM_ADD;
    });
    ASSERT_NE(add, adds.end());
    // The handle in the add must be the one the stock load returned; a load whose result was
    // dropped would fail here.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(add->record.hIcon), stock[0].handle);
    EXPECT_EQ(add->record.uFlags, 6u);
  }
}

TEST_F(FrameTest, TextsAreCutToTheirFieldsWithoutSplittingACharacter) {
  struct Case {
    const char* what;
    std::string title, message;
    std::u16string want_title, want_message;
  };
  const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // A field keeps its last unit for the closing zero, so 64 units hold 63 of a title and 256 hold
  // 255 of a message. In the third case 62 units and a pair need 64: half the pair would fit, so
  // the whole pair goes and 62 remain. The message does the same with 254 and 2.
  const std::vector<Case> cases{
      {"ascii", std::string(100, 't'), std::string(300, 'm'), std::u16string(63, u't'),
       std::u16string(255, u'm')},
      {"cjk counts one unit each", "",
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "清";
         return s;
       }(),
       u"", std::u16string(255, u'清')},
      {"pair across the edge is left out", std::string(62, 't') + smile,
       std::string(254, 'm') + smile, std::u16string(62, u't'), std::u16string(254, u'm')},
      {"exact fit", std::string(63, 't'), std::string(255, 'm'), std::u16string(63, u't'),
       std::u16string(255, u'm')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.clear();
    ASSERT_TRUE(show_windows_notification(c.title, c.message, icon_));
    for (const auto& call : backend_.calls_of("Shell_NotifyIconW")) {
      // Only the modify carries the balloon's texts; in the add and the delete these fields are
      // empty.
      if (call.message != NIM_MODIFY) continue;
      EXPECT_EQ(field(call.record.szInfo, 256), c.want_message);
      EXPECT_EQ(field(call.record.szInfoTitle, 64), c.want_title);
      // Read straight from the last unit, so a text that fills the field without a closing zero is
      // caught.
      EXPECT_EQ(call.record.szInfo[255], 0);
      EXPECT_EQ(call.record.szInfoTitle[63], 0);
    }
  }
}

TEST_F(FrameTest, TwoBalloonsAreTwoWholeSequencesOnTheirOwnWindows) {
  ASSERT_TRUE(show_windows_notification("t", "one", icon_));
  ASSERT_TRUE(show_windows_notification("t", "two", icon_));
  const std::vector<std::string> one{"CreateWindowExW",     "LoadImageW",
                                     "Shell_NotifyIconW/0", "Shell_NotifyIconW/1",
                                     "Shell_NotifyIconW/2", "DestroyWindow"};
  std::vector<std::string> both = one;
  // The second balloon repeats every step, window included, because the first one emptied the
  // state at its end.
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(names(), both);
  const auto windows = backend_.calls_of("CreateWindowExW");
  // Equal handles would mean that the second balloon went to the window of the first.
  EXPECT_NE(windows[0].handle, windows[1].handle);
  EXPECT_EQ(sleeps_, (std::vector<double>{4.0, 4.0}));
}

TEST_F(FrameTest, ARefusingShellStillRunsTheWholeSequence) {
  // The notifier does not look at the shell's answer, so a refused add is still followed by the
  // show, the wait, the delete and the end of the window, and the result stays true.
  backend_.notify_result = FALSE;
  EXPECT_TRUE(show_windows_notification("t", "m", icon_));
  EXPECT_EQ(names().size(), 6u);
  EXPECT_FALSE(toast_state().toast_hwnd);
}

TEST_F(FrameTest, AFailureLeavesWindowAndIconForTheNextCall) {
  // The byte FF occurs in no UTF-8 text, so the message fails to convert while the show record is
  // being filled. That is after the add and before the modify, which gives three calls and no
  // wait.
  EXPECT_FALSE(show_windows_notification("t", "bad \xFF text", icon_));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"CreateWindowExW", "LoadImageW", "Shell_NotifyIconW/0"}));
  EXPECT_TRUE(sleeps_.empty());
  ASSERT_TRUE(toast_state().toast_hwnd);
  EXPECT_EQ(toast_state().toast_nid, 1001u);
  const HWND first = *toast_state().toast_hwnd;

  // Cleared so that the names below belong to the second call alone. The state is left as it is,
  // since the kept window is what this part is about.
  backend_.clear();
  ASSERT_TRUE(show_windows_notification("t", "good", icon_));
  // With a window in the state, the call goes straight to the modify: no window is made, no icon
  // loaded and nothing added.
  EXPECT_EQ(names(), (std::vector<std::string>{"Shell_NotifyIconW/1", "Shell_NotifyIconW/2",
                                               "DestroyWindow"}));
  for (const auto& c : backend_.calls_of("Shell_NotifyIconW")) EXPECT_EQ(c.record.hWnd, first);
  EXPECT_EQ(reinterpret_cast<HWND>(backend_.calls_of("DestroyWindow")[0].handle), first);
  EXPECT_FALSE(toast_state().toast_hwnd);
}

TEST_F(FrameTest, ElevationAsksForRunasOnTheOwnExecutableWithTheArgumentsJoined) {
  backend_.admin = TRUE;
  EXPECT_TRUE(is_admin());
  // An administrator gets true and nothing is started. Below, false comes back although the
  // relaunch was asked for: it speaks of this process, not of the new one.
  EXPECT_TRUE(elevate_privileges({"prog", "a"}));
  EXPECT_TRUE(backend_.calls_of("ShellExecuteW").empty());

  backend_.admin = FALSE;
  EXPECT_FALSE(is_admin());
  EXPECT_FALSE(elevate_privileges({"./prog", "one two", "--x"}));
  const auto runs = backend_.calls_of("ShellExecuteW");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].text1, u"runas");
  // The program started is the path of the running executable, not the "./prog" from the
  // arguments.
  EXPECT_EQ(runs[0].text2, u16(executable_path()));
  EXPECT_EQ(runs[0].text3, u"./prog one two --x");
  EXPECT_EQ(runs[0].number1, 1u);  // SW_SHOWNORMAL
}

class EntryTest : public FrameTest {
 protected:
  // The settings the entry reads for its language are the test's own.
  EntryTest() {
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("APPDATA", (dir_ / "config").string());
  }
  void save_settings(const std::string& json) {
#ifdef _WIN32
    qorva::testing::write_file(dir_ / "config" / "QORVA" / "settings.json", json);
#else
    qorva::testing::write_file(dir_ / "config" / "qorva" / "settings.json", json);
#endif
  }

  qorva::testing::ScopedEnv env_;

  // The arguments are taken by value because argv points into their characters, which must stay
  // alive and writable during the call.
  int run(const ToolEntry& entry, std::vector<std::string> args = {"tool", "extra"}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return tool_main(static_cast<int>(argv.size()), argv.data(), entry);
  }
};

TEST_F(EntryTest, NotAdministratorRelaunchesDoesNoWorkAndStillWaits) {
  for (const double wait : {1.0, 3.0}) {
    backend_.clear();
    sleeps_.clear();
    bool ran = false;
    EXPECT_EQ(run({[&](Language) { ran = true; }, wait, wait == 3.0}), 0);
    EXPECT_FALSE(ran);
    EXPECT_EQ(backend_.calls_of("ShellExecuteW").size(), 1u);
    EXPECT_EQ(backend_.calls_of("ShellExecuteW")[0].text3, u"tool extra");
    EXPECT_TRUE(backend_.calls_of("Shell_NotifyIconW").empty());
    EXPECT_EQ(sleeps_, std::vector<double>{wait});
  }
}

TEST_F(EntryTest, AFailureInTheCleanerGivesExactlyOneErrorBalloonThenTheWait) {
  backend_.admin = TRUE;
  EXPECT_EQ(run({[](Language) { throw std::runtime_error("磁盘不见了"); }, 1.0, false}), 0);
  const auto shows = backend_.calls_of("Shell_NotifyIconW");
  ASSERT_EQ(shows.size(), 3u);
  EXPECT_EQ(field(shows[1].record.szInfo, 256), u"清理错误：磁盘不见了");
  EXPECT_EQ(field(shows[1].record.szInfoTitle, 64), u"QORVA Security");
  const auto image = backend_.calls_of("LoadImageW");
  if (!image.empty()) {
    EXPECT_EQ(image[0].text1, u16(icon_path()));
  }
  EXPECT_EQ(sleeps_, (std::vector<double>{4.0, 1.0}));
}

// A relaunch the shell refuses (the user cancels, no consent can be asked) is said in one
// balloon in the saved language, and nothing is cleaned; a started one says nothing here.
TEST_F(EntryTest, ARefusedElevationIsSaidAndNothingRuns) {
  struct Case {
    uintptr_t shell_answer;
    std::optional<std::string> saved;
    std::u16string balloon;  // empty: none
  };
  const Case cases[] = {
      {5, std::nullopt,
       u"无法获得管理员权限，未进行清理（已取消、被拒绝，或没有可用的身份验证程序）。请以管理员身份"
       u"运行此工具。"},
      {2, R"({"language": "en"})",
       u"Could not get administrator rights, so nothing was cleaned (cancelled, refused, or no "
       u"authentication agent). Run the tool as an administrator."},
      {42, std::nullopt, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell_answer);
    if (c.saved) save_settings(*c.saved);
    backend_.clear();
    backend_.shell_execute_result = c.shell_answer;
    bool ran = false;
    EXPECT_EQ(run({[&](Language) { ran = true; }, 1.0, false}), 0);
    EXPECT_FALSE(ran);
    EXPECT_EQ(backend_.calls_of("ShellExecuteW").size(), 1u);
    const auto shows = backend_.calls_of("Shell_NotifyIconW");
    if (c.balloon.empty()) {
      EXPECT_TRUE(shows.empty());
    } else {
      ASSERT_EQ(shows.size(), 3u);
      EXPECT_EQ(field(shows[1].record.szInfo, 256), c.balloon);
    }
  }
}

// The cleaner and the error balloon take the language the user saved: Chinese when none is,
// or when the file names none the programs speak.
TEST_F(EntryTest, TheSavedLanguageReachesTheCleanerAndTheErrorBalloon) {
  backend_.admin = TRUE;
  struct Case {
    std::optional<std::string> saved;
    Language language;
    std::u16string balloon;
  };
  const std::vector<Case> cases = {
      {std::nullopt, Language::zh, u"清理错误：磁盘不见了"},
      {R"({"language": "en"})", Language::en, u"Cleanup error: 磁盘不见了"},
      {R"({"language": "zh"})", Language::zh, u"清理错误：磁盘不见了"},
      {R"({"language": "fr"})", Language::zh, u"清理错误：磁盘不见了"},
      {R"({"language": )", Language::zh, u"清理错误：磁盘不见了"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved.value_or("none"));
    if (c.saved) save_settings(*c.saved);
    backend_.clear();
    std::optional<Language> given;
    run({[&](Language language) {
           given = language;
           throw std::runtime_error("磁盘不见了");
         },
         1.0, false});
    EXPECT_EQ(given, c.language);
    const auto shows = backend_.calls_of("Shell_NotifyIconW");
    ASSERT_EQ(shows.size(), 3u);
    EXPECT_EQ(field(shows[1].record.szInfo, 256), c.balloon);
  }
}

TEST_F(EntryTest, AnErrorBalloonThatCannotBeShownIsPrintedByTheMemoryCleanerOnly) {
  backend_.admin = TRUE;
  qorva::testing::LogCapture log;
  // A message that is no UTF-8 cannot go into the record.
  const auto fail = [](Language) { throw std::runtime_error("bad \xFF"); };
  run({fail, 1.0, false});
  EXPECT_TRUE(log.lines().empty());
  toast_state() = {};
  run({fail, 3.0, true});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("错误: bad \xFF", 0), 0u);
}

TEST_F(EntryTest, SuccessfulRunShowsNoErrorBalloon) {
  backend_.admin = TRUE;
  bool ran = false;
  EXPECT_EQ(run({[&](Language) { ran = true; }, 3.0, true}), 0);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(backend_.calls_of("Shell_NotifyIconW").empty());
  EXPECT_EQ(sleeps_, std::vector<double>{3.0});
}

#ifdef _WIN32
using ::qorva::testing::under_wine;

// Wine shows the icons on the taskbar of a desktop of its own, or else in a window of their own;
// either one is up only while an icon is.
bool wine_tray_shown() {
  // FindWindowW gives null for a window that does not exist, and one that exists but is hidden
  // does not count as shown.
  for (const HWND tray :
       {::FindWindowW(L"Shell_TrayWnd", nullptr), ::FindWindowW(nullptr, L"Wine System Tray")}) {
    if (tray && ::IsWindowVisible(tray)) return true;
  }
  return false;
}

// Under Wine IsUserAnAdmin is always 1, so the frame never relaunches itself there; the verb is
// still handed to the real shell, here on a harmless child of this test that ends by itself.
TEST(SystemShell, RunasStartsAHarmlessChildAndFailsOnAMissingProgram) {
  // Wrapped round the system's backend, the recorder passes the calls on, so the results below are
  // the real shell's.
  RecordingBackend real(win32::system_backend());
  win32::ScopedBackend scoped(real);
  if (under_wine()) {
    EXPECT_TRUE(is_admin());
  }
  qorva::testing::TempFolder folder{"qorva_runas"};
  const auto verb = win32::wide_text("runas");
  const auto child = win32::wide_text(qorva::testing::child_program());
  const auto args = win32::wide_text("sleep 200");
  const auto missing = win32::wide_text(folder / "absent.exe");
  // ShellExecuteW reports success with a value above 32; 32 and below are error codes.
  EXPECT_GT(reinterpret_cast<uintptr_t>(ShellExecuteW(nullptr, verb.c_str(), child.c_str(),
                                                      args.c_str(), nullptr, SW_SHOWNORMAL)),
            32u);
  EXPECT_LE(reinterpret_cast<uintptr_t>(ShellExecuteW(nullptr, verb.c_str(), missing.c_str(),
                                                      args.c_str(), nullptr, SW_SHOWNORMAL)),
            32u);
}

// One balloon through the real shell. Wine's shell needs an X display for its tray:
// system_shell_balloon.sh runs this case under a private Xvfb.
TEST(SystemShellBalloon, ABalloonGoesThroughTheRealShellAndItsIconComesAndGoes) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display: see system_shell_balloon.sh";
  // A handle from a recorder without a system behind it would be no real window, so the state must
  // start empty.
  toast_state() = {};
  RecordingBackend real(win32::system_backend());
  win32::ScopedBackend scoped(real);
  bool icon_seen = false;
  // The notifier sleeps between the show and the delete, so the search for the tray runs just
  // while the icon should be up. It takes the place of the 4 seconds and ends as soon as the tray
  // is seen, or after 5 seconds.
  const Sleeper previous = set_tool_sleeper([&](double) {
    icon_seen = qorva::testing::eventually(wine_tray_shown, std::chrono::seconds(5),
                                           std::chrono::milliseconds(20));
  });
  const std::string icon = std::string(QORVA_DEMO_DIR) + "/talvoLOGO.ico";
  const bool shown = show_windows_notification("QORVA Security", "真的气球 \U0001F388", icon);
  // Put back before the first ASSERT, which leaves the test when it fails: the lambda refers to a
  // local variable that would be gone by then.
  set_tool_sleeper(previous);
  ASSERT_TRUE(shown);

  const auto calls = real.calls();
  // Six calls, as with the plain recorder: a LoadIconW for the stock icon would make it seven.
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.function + "/" + std::to_string(c.message));
    EXPECT_NE(c.result, 0u);  // a window, an icon loaded from the file, TRUE
  }
  EXPECT_EQ(calls[1].function, "LoadImageW");
  // Only under Wine does a visible tray window tell of an icon. On a Windows desktop the taskbar
  // is there without one.
  if (under_wine()) {
    EXPECT_TRUE(icon_seen);
    EXPECT_TRUE(
        qorva::testing::eventually([] { return !wine_tray_shown(); }, std::chrono::seconds(5)));
  }
}
#endif

}  // namespace
}  // namespace qorva::tools
