// One console per user: a later start asks the running one to bring its window forward (a
// headless one: for its address file), says so and ends 0 before it makes anything; a start
// that cannot tell runs alone; the name is free again once the console has ended.
#include "console/single_instance.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"
#ifdef _WIN32
#include "platform/windows/wide_text.h"
#endif

namespace qorva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qorva::testing::LogCapture;
using qorva::testing::ScopedEnv;
using qorva::testing::TempFolder;

// Where the claim lives: a runtime folder of the test's own on Linux; on Windows the user's
// folder under the local application data, which the system names (the console's tests take
// turns there: see console.cmake).
fs::path claim_folder(const fs::path& test_folder) {
#ifdef _WIN32
  (void)test_folder;
  return user_runtime_folder();
#else
  return test_folder / "run";
#endif
}

int own_pid() {
#ifdef _WIN32
  return static_cast<int>(::GetCurrentProcessId());
#else
  return static_cast<int>(::getpid());
#endif
}

class ConsoleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run = claim_folder(dir.path());
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", run.string());
    env.set("XDG_ACTIVATION_TOKEN", std::nullopt);
    env.set("DESKTOP_STARTUP_ID", std::nullopt);
  }

  TempFolder dir{"qorva-console-instance"};
  fs::path run;
  ScopedEnv env;
  LogCapture log;  // declared before the instances of each test, so it outlives them
};

TEST_F(ConsoleInstanceTest, ALaterStartBringsTheNativeWindowForwardWithItsToken) {
  struct Case {
    std::optional<std::string> xdg_token, startup_id;
    std::string handed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "launcher-1_TIME42", "launcher-1_TIME42"},
      {"wayland-token", "launcher-1_TIME42", "wayland-token"},
  };
  ConsoleInstance first;
  ASSERT_EQ(first.hand_over(), std::nullopt);
  std::mutex m;
  std::vector<std::string> presented;
  first.attach("native", [&](const HandOver& asked) {
    std::lock_guard lock(m);
    presented.push_back(asked.activation_token);
    return nlohmann::json::object();
  });
  for (const Case& c : cases) {
    ScopedEnv token("XDG_ACTIVATION_TOKEN", c.xdg_token);
    token.set("DESKTOP_STARTUP_ID", c.startup_id);
    log.clear();
    ConsoleInstance later;
    EXPECT_EQ(later.hand_over(), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[系统] 控制台已在运行, 已切换到它的窗口"});
    std::lock_guard lock(m);
    ASSERT_FALSE(presented.empty());
    EXPECT_EQ(presented.back(), c.handed);
  }
  EXPECT_EQ(presented.size(), cases.size());
}

TEST_F(ConsoleInstanceTest, ALaterStartOfAHeadlessConsoleLogsItsAddressFile) {
  ConsoleInstance first;
  ASSERT_EQ(first.hand_over(), std::nullopt);
  first.attach("headless", nullptr);
  first.note_log_line("[系统] 正在加载引擎...");
  first.note_log_line("[系统] 页面地址文件: /run/user/7/qorva-page-12.url");
  log.clear();
  ConsoleInstance later;
  EXPECT_EQ(later.hand_over(), 0);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[系统] 控制台已在运行",
                                      "[系统] 页面地址文件: /run/user/7/qorva-page-12.url"}));
}

TEST_F(ConsoleInstanceTest, AStartWhileTheFirstStillStartsWaitsForItButNotLong) {
  ConsoleInstance first({}, 600ms);
  ASSERT_EQ(first.hand_over(), std::nullopt);
  // The first's host comes a moment after the later start asked.
  std::jthread host([&] {
    std::this_thread::sleep_for(100ms);
    first.attach("headless", nullptr);
    std::this_thread::sleep_for(50ms);
    first.note_log_line("[系统] 页面地址文件: /r/a.url");
  });
  {
    ConsoleInstance later({}, 600ms);
    EXPECT_EQ(later.hand_over(), 0);
    EXPECT_TRUE(log.contains("[系统] 页面地址文件: /r/a.url"))
        << ::testing::PrintToString(log.lines());
  }
  host.join();

  // One whose host never comes: the later start is told it is still starting.
  first.release();
  log.clear();
  ConsoleInstance starting({}, 400ms);
  ASSERT_EQ(starting.hand_over(), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  ConsoleInstance later({}, 400ms);
  EXPECT_EQ(later.hand_over(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[系统] 控制台已在运行, 正在启动"});
}

#ifndef _WIN32
// Another user who makes the temporary folder's name first (there is no runtime folder) cannot
// make two consoles of one user miss each other: the user's own cache folder serves instead.
TEST_F(ConsoleInstanceTest, ANameTakenByAnotherUserStillFindsTheFirstConsole) {
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path tmp = dir.path() / "tmp";
  const fs::path taken = tmp / ("qorva-" + std::to_string(::geteuid()));
  fs::create_directories(taken);
  fs::permissions(taken, fs::perms::all);
  no_runtime.set("TMPDIR", tmp.string());
  no_runtime.set("HOME", (dir.path() / "home").string());
  no_runtime.set("XDG_CACHE_HOME", std::nullopt);
  fs::create_directories(dir.path() / "home");
  ConsoleInstance first;
  ASSERT_EQ(first.hand_over(), std::nullopt);
  first.attach("headless", nullptr);
  first.note_log_line("[系统] 页面地址文件: /r/a.url");
  log.clear();
  ConsoleInstance later;
  EXPECT_EQ(later.hand_over(), 0);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[系统] 控制台已在运行", "[系统] 页面地址文件: /r/a.url"}));
  EXPECT_TRUE(fs::is_empty(taken));  // nothing of ours in the other user's folder
}

TEST_F(ConsoleInstanceTest, AStartThatCannotTellRunsAlone) {
  // No private runtime folder: the one in TMPDIR is someone else's making, and so is the
  // cache's (a link).
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp / ("qorva-" + std::to_string(::geteuid())));
  fs::permissions(tmp / ("qorva-" + std::to_string(::geteuid())), fs::perms::all);
  fs::create_directories(dir.path() / "cache");
  fs::create_directory_symlink(tmp, dir.path() / "cache" / "qorva");
  no_runtime.set("TMPDIR", tmp.string());
  no_runtime.set("XDG_CACHE_HOME", (dir.path() / "cache").string());
  ConsoleInstance alone;
  EXPECT_EQ(alone.hand_over(), std::nullopt);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("[系统] 单实例检查失败: ", 0), 0u) << log.lines()[0];
}
#endif

TEST_F(ConsoleInstanceTest, AStartThatGetsNoAnswerEnds1) {
  // A holder that keeps the lock and never answers.
  const fs::path lock_path = run / "qorva-console.lock";
#ifdef _WIN32
  windows::Handle lock(::CreateFileW(lock_path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                     nullptr, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  ASSERT_TRUE(lock);
#else
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
#endif
  ConsoleInstance later({}, 300ms);
  EXPECT_EQ(later.hand_over(), 1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("[系统] 控制台已在运行, 但没有应答: ", 0), 0u) << log.lines()[0];
#ifndef _WIN32
  ::close(lock);
#endif
}

TEST_F(ConsoleInstanceTest, AReleasedNameLeavesNothingAndTheNextStartIsTheFirst) {
  {
    ConsoleInstance first;
    ASSERT_EQ(first.hand_over(), std::nullopt);
    first.release();
    EXPECT_TRUE(qorva::testing::list_folder(run.string()).empty());
  }
  ConsoleInstance next;
  EXPECT_EQ(next.hand_over(), std::nullopt);
}

// The built console, twice at once, headless.
class TwoConsolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "install" / "UI");
    std::ofstream(dir.path() / "install" / "UI" / "index.html")
        << "<!doctype html><title>t</title>";
    fs::create_directories(dir.path() / "profile");
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    fs::create_directory(local);
  }

  qorva::testing::ProgramRun console(const std::string& out,
                                     std::vector<std::string> args = {}) const {
    qorva::testing::ProgramRun r;
    r.args = std::move(args);
#ifdef _WIN32
    r.program = std::string(QORVA_DEMO_DIR) + "/QORVA.exe";
#else
    r.program = std::string(QORVA_DEMO_DIR) + "/QORVA";
#endif
    r.env = {{"QORVA_WINDOW", "headless"},
             {"QORVA_INSTALL_ROOT", (dir.path() / "install").string()},
             {"USERPROFILE", (dir.path() / "profile").string()},
             {"XDG_RUNTIME_DIR", run.string()},
             {"LOCALAPPDATA", local.string()},
             // The settings and the last scan (a --scan hand-over scans) stay in the test's folder.
             {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
             {"APPDATA", (dir.path() / "config").string()},
             {"XDG_ACTIVATION_TOKEN", std::nullopt},
             {"DESKTOP_STARTUP_ID", std::nullopt},
             {"QORVA_PROCESS_SCOPE", std::to_string(own_pid())},
             {"QORVA_WATCH_SCOPE", (dir.path() / "no-watch").string()},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}};
    r.out_file = (dir.path() / out).string();
    r.err_file = (dir.path() / (out + ".err")).string();
    return r;
  }

  std::vector<std::string> lines(const std::string& out) const {
    std::vector<std::string> got;
    std::ifstream in(dir.path() / out);
    for (std::string l; std::getline(in, l);) got.push_back(l);
    return got;
  }

  // Runs a console on a thread until the page closes it; gives its address file.
  std::string start(const std::string& out, std::jthread& thread,
                    qorva::testing::ProgramResult& result) {
    thread = std::jthread(
        [this, out, &result] { result = qorva::testing::run_program(console(out), 60s); });
    std::string file;
    qorva::testing::eventually(
        [&] {
          for (const auto& l : lines(out)) {
            if (l.rfind(ADDRESS, 0) == 0) file = l.substr(ADDRESS.size());
          }
          return !file.empty();
        },
        10s, 10ms);
    return file;
  }

  struct Address {
    int port = 0;
    std::string token;
  };

 public:
  static Address address_in(const std::string& address_file) {
    std::string address;
    std::getline(std::ifstream(address_file), address);
    const size_t colon = address.find(':', 7), slash = address.find('/', colon);
    return {std::stoi(address.substr(colon + 1, slash - colon - 1)),
            address.substr(address.find("#token=") + 7)};
  }

 protected:
  // The page's close: "close" quits, "close_to_background" keeps the console.
  void close(const std::string& address_file, const std::string& command = "close") {
    const Address a = address_in(address_file);
    httplib::Client c("127.0.0.1", a.port);
    c.set_read_timeout(5, 0);
    // The server may stop before its answer to the close is out; the exit status tells.
    auto r = c.Post("/api/" + command, {{"X-Qorva-Token", a.token}}, "[]", "application/json");
    if (r) {
      EXPECT_EQ(r->status, 200);
    }
  }

  // The address files a console's output named, in order.
  std::vector<std::string> address_files(const std::string& out) const {
    std::vector<std::string> files;
    for (const auto& l : lines(out)) {
      if (l.rfind(ADDRESS, 0) == 0) files.push_back(l.substr(ADDRESS.size()));
    }
    return files;
  }

  // Runs "first.txt"'s console with --background on a thread until it is quit; true once it
  // has written `line`.
  bool start_in_background(std::jthread& thread, qorva::testing::ProgramResult& result,
                           const std::string& line) {
    thread = std::jthread([this, &result] {
      result = qorva::testing::run_program(console("first.txt", {"--background"}), 60s);
    });
    return qorva::testing::eventually([&] { return has_line("first.txt", line); }, 20s, 10ms);
  }

  bool has_line(const std::string& out, const std::string& line) const {
    const auto all = lines(out);
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  static inline const std::string ADDRESS = "[系统] 页面地址文件: ";
  // The files a console leaves: its claim and, on Windows apart from it, its address file.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> names = qorva::testing::list_folder(run.string());
#ifdef _WIN32
    for (const auto& n : qorva::testing::list_folder(local.string())) names.push_back(n);
    std::sort(names.begin(), names.end());
#endif
    return names;
  }

  TempFolder dir{"qorva-two-consoles"};
  fs::path run = claim_folder(dir.path());
  // The local application data of the consoles on Windows, where their address files go.
  fs::path local = dir.path() / "local";
};

TEST_F(TwoConsolesTest, TheSecondNamesTheFirstsAddressFileAndEndsBeforeMakingAnything) {
  std::jthread first_thread;
  qorva::testing::ProgramResult first{};
  const std::string file = start("first.txt", first_thread, first);
  ASSERT_FALSE(file.empty()) << ::testing::PrintToString(lines("first.txt"));
  ASSERT_TRUE(fs::is_regular_file(file));

  const auto start_time = std::chrono::steady_clock::now();
  auto second = qorva::testing::run_program(console("second.txt"), 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 3s);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(lines("second.txt"),
            (std::vector<std::string>{"[系统] 控制台已在运行", ADDRESS + file}));
  EXPECT_TRUE(lines("second.txt.err").empty());
  // No second page, no second monitor: the first's files only.
#ifdef _WIN32
  // The pipe a later start asks is no file.
  std::vector<std::string> first_files = {fs::path(file).filename().string(), "qorva-console.lock"};
#else
  std::vector<std::string> first_files = {"qorva-console.lock", "qorva-console.sock",
                                          fs::path(file).filename().string()};
#endif
  std::sort(first_files.begin(), first_files.end());
  EXPECT_EQ(left_behind(), first_files);

  close(file);
  first_thread.join();
  EXPECT_TRUE(first.exited);
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(left_behind().empty()) << ::testing::PrintToString(left_behind());

  // With the first gone, the next start is a console of its own again.
  std::jthread third_thread;
  qorva::testing::ProgramResult third{};
  const std::string third_file = start("third.txt", third_thread, third);
  ASSERT_FALSE(third_file.empty()) << ::testing::PrintToString(lines("third.txt"));
  EXPECT_NE(third_file, file);
  close(third_file);
  third_thread.join();
  EXPECT_EQ(third.status, 0);
}

// Background mode: no window until a later start asks; the page's keep choice closes the window
// and keeps the console; a quit ends it with 0; a second start in the background is no second
// console.
TEST_F(TwoConsolesTest, ABackgroundConsoleOutlivesItsWindowAndALaterStartOpensIt) {
  std::jthread first_thread;
  qorva::testing::ProgramResult first{};
  ASSERT_TRUE(start_in_background(first_thread, first, "[系统] 在后台运行, 不打开窗口"));

  auto again = qorva::testing::run_program(console("again.txt", {"--background"}), 10s);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(lines("again.txt"), std::vector<std::string>{"[系统] 控制台已在运行"});
  EXPECT_TRUE(address_files("first.txt").empty());  // still no window

  for (int round = 0; round < 2; ++round) {
    auto later = qorva::testing::run_program(console("later.txt"), 10s);
    EXPECT_EQ(later.status, 0);
    const auto files = address_files("first.txt");
    ASSERT_EQ(files.size(), size_t(round + 1)) << ::testing::PrintToString(lines("first.txt"));
    EXPECT_EQ(lines("later.txt"),
              (std::vector<std::string>{"[系统] 控制台已在运行", ADDRESS + files.back()}));
    ASSERT_TRUE(fs::is_regular_file(files.back()));
    close(files.back(), "close_to_background");
    EXPECT_TRUE(qorva::testing::eventually([&] { return !fs::exists(files.back()); }, 5s, 10ms));
    EXPECT_TRUE(has_line("first.txt", "[系统] 窗口已关闭, QORVA 在后台继续防护"));
    EXPECT_TRUE(fs::exists(run / "qorva-console.lock"));  // the console goes on
  }

  auto last = qorva::testing::run_program(console("last.txt"), 10s);
  EXPECT_EQ(last.status, 0);
  ASSERT_EQ(address_files("first.txt").size(), 3u);
  close(address_files("first.txt").back());
  first_thread.join();
  EXPECT_TRUE(first.exited);
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(left_behind().empty()) << ::testing::PrintToString(left_behind());
}

// The calls into the page, as a page that connects now gets them (those made before wait).
std::string page_events(const std::string& address_file, const std::string& until) {
  const auto a = TwoConsolesTest::address_in(address_file);
  httplib::Client c("127.0.0.1", a.port);
  c.set_read_timeout(3, 0);
  std::string got;
  c.Get("/api/events?token=" + a.token, [&](const char* data, size_t size) {
    got.append(data, size);
    return got.find(until) == std::string::npos;
  });
  return got;
}

TEST_F(TwoConsolesTest, ScanHandsAFolderToACustomScanAndAFileToACheckInTheWindow) {
  const fs::path tree = dir.path() / "a tree";
  qorva::testing::write_file(tree / "inner" / "tool.exe", std::string(4096, 'x'));
  const std::string file =
      qorva::testing::write_file(dir.path() / "-one file.exe", std::string(2048, 'y'));
  std::jthread first_thread;
  qorva::testing::ProgramResult first{};
  ASSERT_TRUE(start_in_background(first_thread, first, "[系统] 所有引擎加载完成"));

  auto folder = qorva::testing::run_program(console("folder.txt", {"--scan", tree.string()}), 10s);
  EXPECT_EQ(folder.status, 0);
  EXPECT_EQ(lines("folder.txt")[0], "[扫描] 已交给运行中的控制台: 1 个路径");
  EXPECT_TRUE(qorva::testing::eventually(
      [&] { return has_line("first.txt", "[扫描] 开始扫描: " + tree.string()); }, 10s, 10ms))
      << ::testing::PrintToString(lines("first.txt"));
  ASSERT_EQ(address_files("first.txt").size(), 1u);  // the window opened for it

  auto one = qorva::testing::run_program(console("file.txt", {"--scan", file}), 10s);
  EXPECT_EQ(one.status, 0);
  EXPECT_TRUE(qorva::testing::eventually(
      [&] { return has_line("first.txt", "[扫描] 检查交来的文件: " + file); }, 10s, 10ms));
  const std::string events = page_events(address_files("first.txt").back(), "showFileCheck");
  EXPECT_NE(events.find("showFileCheck"), std::string::npos) << events;
  EXPECT_NE(events.find("-one file.exe"), std::string::npos) << events;

  // A path that is not there is refused by the start that was given it: nothing is handed.
  const size_t before = lines("first.txt").size();
  const std::string missing = (dir.path() / "gone").string();
  auto none = qorva::testing::run_program(console("none.txt", {"--scan", missing}), 10s);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(lines("none.txt"),
            (std::vector<std::string>{"[扫描] 路径不存在: " + missing, "[扫描] 没有可扫描的路径"}));
  EXPECT_EQ(lines("first.txt").size(), before);

  close(address_files("first.txt").back());
  first_thread.join();
  EXPECT_EQ(first.status, 0);
}

#ifndef _WIN32
// Another program of the user may write to the claim's socket: what is not a request of ours,
// or asks for what is not there, changes nothing (no window, no scan) and the console goes on.
TEST_F(TwoConsolesTest, AHostileHandOverChangesNothing) {
  std::jthread first_thread;
  qorva::testing::ProgramResult first{};
  ASSERT_TRUE(start_in_background(first_thread, first, "[系统] 所有引擎加载完成"));
  const std::string hex_missing = [&] {
    std::string out;
    for (unsigned char c : (dir.path() / "gone").string()) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  }();
  const std::vector<std::string> requests = {
      "not json at all",
      R"(["present"])",
      R"({"command":"run","paths":["2f62696e2f7368"]})",
      R"({"command":"present","activation_token":"t","extra":1})",
      R"({"command":"scan","paths":"2f746d70"})",
      R"({"command":"scan","paths":["relative"]})",
      R"({"command":"scan","paths":["2e2f78"]})",
      R"({"command":"scan","paths":[")" + hex_missing + R"("]})",
      std::string(200 * 1024, '{'),
  };
  for (const std::string& request : requests) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (run / "qorva-console.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string line = request + "\n";
    [[maybe_unused]] ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char answer[512];
    [[maybe_unused]] ssize_t got = ::recv(fd, answer, sizeof answer, 0);
    ::close(fd);
  }
  const auto all = lines("first.txt");
  EXPECT_TRUE(address_files("first.txt").empty()) << ::testing::PrintToString(all);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& l) { return l.rfind("[扫描] 开始扫描", 0) == 0; }),
            0);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& l) {
                            return l.rfind("[系统] 已拒绝一个启动请求: ", 0) == 0;
                          }),
            7)
      << ::testing::PrintToString(all);
  EXPECT_TRUE(has_line("first.txt", "[扫描] 路径不存在: " + (dir.path() / "gone").string()));

  // Still the one console, and it still answers its own.
  auto later = qorva::testing::run_program(console("later.txt"), 10s);
  EXPECT_EQ(later.status, 0);
  ASSERT_EQ(address_files("first.txt").size(), 1u);
  close(address_files("first.txt").back());
  first_thread.join();
  EXPECT_EQ(first.status, 0);
}
#endif

}  // namespace
}  // namespace qorva
