// s_boot and s_menu over entries in folders of the test's own: each switch reports what stands
// there, and what it cannot do, or must not, it says in a line.
#include "console/session_switches.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace qorva {
namespace {

using testing::TempFolder;

// Each case works in a fresh temporary folder: it plants what the case names at the entry's place,
// sets the switch, then compares the returned state, the state read back through states() and the
// log. Nothing carries over from one case to the next.
TEST(SessionSwitches, EachSwitchShowsWhatStandsThereAndSaysWhatItCouldNotDo) {
  struct Case {
    std::string key;
    std::string planted;  // "", "folder" or "foreign"
    bool asked;
    // The state that stands after the call, which is not always the one asked for: with a folder
    // in the way, asking for on still shows off.
    bool shown;
    std::string line;  // the line written, if any
  };
  const std::vector<Case> cases = {
      {"s_boot", "", true, true, ""},
      {"s_menu", "", true, true, ""},
      {"s_boot", "", false, false, ""},
      {"s_boot", "folder", true, false, "[设置] 开机启动项写入失败: "},
      {"s_menu", "folder", true, false, "[设置] 右键菜单项写入失败: "},
      {"s_boot", "foreign", false, false, "[设置] 开机启动项不属于本程序, 已保留: "},
      {"s_menu", "foreign", false, false, "[设置] 右键菜单项不属于本程序, 已保留: "},
      {"s_menu", "foreign", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.planted + (c.asked ? " on" : " off"));
    TempFolder tmp("switches");
    const SessionPlaces places{
        .config_home = tmp / "config", .data_home = tmp / "data", .registry_root = {}};
    // The program path is never created here, so the cases that show on do not depend on the
    // program being there.
    const SessionEntries entries(tmp / "QORVA", "", places);
    const SessionSwitches switches(entries);
    const SessionEntry entry = *SessionSwitches::entry_of(c.key);
    // Only the first place of the entry is planted, and that same path must appear in the logged
    // line.
    const std::string file = entries.places(entry).front();
    // Making the child folder x turns the entry's own path into a folder that is not empty, so no
    // file can be written there.
    if (c.planted == "folder") testing::make_folders(file + "/x");
    if (c.planted == "foreign") testing::write_file(file, "[Desktop Entry]\nExec=other\n");
    testing::LogCapture log;
    EXPECT_EQ(switches.set(entry, c.asked), c.shown);
    EXPECT_EQ(switches.states()[c.key], c.shown);
    const std::vector<std::string> lines = log.lines();
    if (c.line.empty()) {
      // The streamed part runs only when the check fails, so front() is never called on an empty
      // list.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // This must end the test on a mismatch, because the next checks read the first line.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines.front().substr(0, c.line.size()), c.line);
      EXPECT_NE(lines.front().find(file), std::string::npos) << lines.front();
    }
    // Turning a switch off must leave another program's entry byte for byte as it was. The case
    // that turns it on is left out, as the switch then reports the entry as on.
    if (c.planted == "foreign" && !c.asked) {
      EXPECT_EQ(testing::read_file(file), "[Desktop Entry]\nExec=other\n");
    }
  }
  EXPECT_FALSE(SessionSwitches::entry_of("s_ai"));
}

// What a desktop's autostart does at sign-in, done by the test itself: read the entry, pass it
// over when it is hidden, disabled or its program is gone, else split its Exec line by the
// entry rules (a literal "%" is written "%%"; an autostart entry has no field codes).
std::vector<std::string> autostart_command(const std::string& entry) {
  // An empty result stands for every reason not to start: a file that does not load, a hidden or
  // disabled entry, a missing program or an Exec line that does not parse.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> argv;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // A missing key reads as false. That is right for Hidden, but the enabled key counts as true
    // when absent, hence the separate has_key test below.
    const auto flag = [&](const char* key) {
      return g_key_file_get_boolean(file, "Desktop Entry", key, nullptr) != FALSE;
    };
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar* try_exec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
    const bool enabled =
        !g_key_file_has_key(file, "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr) ||
        flag("X-GNOME-Autostart-enabled");
    gchar** words = nullptr;
    // The order matters: exec is tested for null before it is parsed, and words is filled only
    // when the parse succeeds, so it is freed only inside this block.
    if (exec && !flag("Hidden") && enabled && (!try_exec || ::access(try_exec, X_OK) == 0) &&
        g_shell_parse_argv(exec, nullptr, &words, nullptr)) {
      for (gchar** w = words; *w; ++w) {
        std::string word = *w;
        // Searching on from at + 1 keeps the "%" just produced from pairing with the next one:
        // "%%%%" becomes "%%", not "%".
        for (size_t at = word.find("%%"); at != std::string::npos; at = word.find("%%", at + 1))
          word.erase(at, 1);
        argv.push_back(word);
      }
      g_strfreev(words);
    }
    g_free(exec);
    g_free(try_exec);
  }
  g_key_file_free(file);
  return argv;
}

// A file that does not exist yet gives an empty list, so callers can poll it while the program is
// still starting.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// s_boot's entry, started as a fresh session starts it (its own session bus), runs a console in
// the background that a later start hands its window to and whose page answers.
TEST(SessionSwitches, TheAutostartEntryStartsABackgroundConsoleThatAnswers) {
  TempFolder tmp("autostart");
  for (const char* name : {"home", "config", "data", "cache", "run", "profile"}) {
    testing::make_folders(tmp / name);
  }
  ::chmod((tmp / "run").c_str(), 0700);
  const std::string program = std::string(QORVA_DEMO_DIR) + "/QORVA";
  const SessionPlaces places{
      .config_home = tmp / "config", .data_home = tmp / "data", .registry_root = {}};
  const SessionSwitches switches(SessionEntries(program, "", places));
  ASSERT_TRUE(switches.set(SessionEntry::start_at_sign_in, true));
  const std::vector<std::string> argv =
      autostart_command(tmp / "config" + "/autostart/qorva.desktop");
  ASSERT_EQ(argv, (std::vector<std::string>{program, "--background"}));

  // Both starts below get this environment, so they share the same home, configuration and runtime
  // folders and can find each other.
  const std::map<std::string, std::optional<std::string>> session = {
      {"HOME", tmp / "home"},
      {"XDG_CONFIG_HOME", tmp / "config"},
      {"XDG_DATA_HOME", tmp / "data"},
      {"XDG_CACHE_HOME", tmp / "cache"},
      {"XDG_RUNTIME_DIR", tmp / "run"},
      {"USERPROFILE", tmp / "profile"},
      {"QORVA_WINDOW", "headless"},
      {"QORVA_INSTALL_ROOT", std::nullopt},
      {"QORVA_PROCESS_SCOPE", std::to_string(::getpid())},
      {"QORVA_WATCH_SCOPE", tmp / "no-watch"},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"XDG_ACTIVATION_TOKEN", std::nullopt},
      {"DESKTOP_STARTUP_ID", std::nullopt}};
  testing::ProgramRun sign_in{.program = "/usr/bin/dbus-run-session",
                              .args = {"--"},
                              .env = session,
                              .as_nobody = false,
                              .out_file = tmp / "session.txt",
                              .err_file = tmp / "session.err"};
  // The entry's command goes after "--", so its own "--background" is not taken as an option of
  // dbus-run-session.
  sign_in.args.insert(sign_in.args.end(), argv.begin(), argv.end());
  if (!std::filesystem::exists(sign_in.program))
    GTEST_SKIP() << "no dbus-run-session for a session of the test's own";
  // Declared before the thread that writes it, so it outlives the thread when a failed assertion
  // leaves early and the jthread joins on destruction. It may be read only after the join.
  testing::ProgramResult ended{};
  std::jthread session_thread(
      [&] { ended = testing::run_program(sign_in, std::chrono::seconds(60)); });
  const auto has = [&](const std::string& line) {
    const auto all = lines_of(tmp / "session.txt");
    return std::find(all.begin(), all.end(), line) != all.end();
  };
  // The later start is made only once this line has appeared, since it needs a running console to
  // hand over to.
  ASSERT_TRUE(testing::eventually([&] { return has("[系统] 在后台运行, 不打开窗口"); },
                                  std::chrono::seconds(20)))
      << testing::read_file(tmp / "session.txt");

  // A later start hands over: the background console opens its page, which answers.
  testing::ProgramRun later{.program = program,
                            .args = {},
                            .env = session,
                            .as_nobody = false,
                            .out_file = tmp / "later.txt",
                            .err_file = {}};
  // The later start runs outside the first one's session bus, and this address names a socket the
  // test never creates, so the hand-over has to work without a shared bus.
  later.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp / "no-bus";
  // Ending with 0 within the limit shows that the later start did its hand-over and left, rather
  // than staying as a second console.
  EXPECT_EQ(testing::run_program(later, std::chrono::seconds(10)).status, 0);
  const std::string address_line = "[系统] 页面地址文件: ";
  std::string address_file;
  for (const std::string& line : lines_of(tmp / "later.txt")) {
    if (line.rfind(address_line, 0) == 0) address_file = line.substr(address_line.size());
  }
  ASSERT_FALSE(address_file.empty()) << testing::read_file(tmp / "later.txt");
  std::string address;
  ASSERT_TRUE(testing::eventually([&] {
    // The file is opened anew on each try, so an address written after the first look is still
    // found.
    std::getline(std::ifstream(address_file), address);
    return !address.empty();
  }));
  const size_t colon = address.find(':', 7), slash = address.find('/', colon);
  const int port = std::stoi(address.substr(colon + 1, slash - colon - 1));
  const std::string token = address.substr(address.find("#token=") + 7);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  // The page answers, and the active defense it started at sign-in is running.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto state =
            client.Post("/api/get_state", {{"X-Qorva-Token", token}}, "[]", "application/json");
        // No answer yet, or another status, only means trying again until the time is up.
        if (!state || state->status != 200) return false;
        // With exceptions switched off, a body that is not JSON yields a discarded value, which
        // fails is_object().
        const auto body = nlohmann::json::parse(state->body, nullptr, false);
        return body.is_object() && body["protection"]["monitor_running"] == true;
      },
      std::chrono::seconds(20)));
  // The answer is not looked at; the join and the exit status below show whether the console
  // really closed.
  client.Post("/api/close", {{"X-Qorva-Token", token}}, "[]", "application/json");
  session_thread.join();
  EXPECT_TRUE(ended.exited);
  // dbus-run-session passes on the exit status of the program it ran, so 0 here is the console's
  // own.
  EXPECT_EQ(ended.status, 0) << testing::read_file(tmp / "session.err");
}

}  // namespace
}  // namespace qorva
