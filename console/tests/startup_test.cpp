// Start-up of the built console as a real process: its output, in order, for each path.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/tests/support/page_events.h"
#include "platform/digest.h"
#include "platform/install_paths.h"
#include "testing/test_support.h"
#include "update/updater.h"
#ifndef _WIN32
#include "testing/private_session_bus.h"
#include "testing/status_notifier_host.h"
#endif
#ifdef _WIN32
#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"
#endif

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
const std::string QORVA = std::string(QORVA_DEMO_DIR) + "/QORVA.exe";

int own_pid() {
  return static_cast<int>(::GetCurrentProcessId());
}
#else
const std::string QORVA = std::string(QORVA_DEMO_DIR) + "/QORVA";

int own_pid() {
  return static_cast<int>(::getpid());
}
#endif

// One run of the console with its standard output and error read as they come.
class Console {
 public:
  // NAME=value pairs: on Linux the child's whole environment besides PATH, HOME and LANG; on
  // Windows changes to this process's environment (the system needs several of its own).
  explicit Console(const std::vector<std::string>& env_pairs) { _start(env_pairs); }
  ~Console() {
    if (!exited_) {
      _kill();  // our own child only
      wait_exit(5s);
    }
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
#ifdef _WIN32
    if (process_) ::CloseHandle(process_);
#endif
  }

  // Waits for the exit; the status, or -1 on time-out. A signal that ended it on Linux gives
  // 128 + its number.
  int wait_exit(std::chrono::milliseconds limit) {
    const int status = _wait(limit);
    if (status == -1) return -1;
    exited_ = true;
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
    return status;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return split(out_);
  }
  std::string err() {
    std::lock_guard lock(m_);
    return err_;
  }
  bool wait_line(const std::string& line, std::chrono::milliseconds limit = 10s) {
    return qorva::testing::eventually(
        [&] {
          auto all = lines();
          return std::find(all.begin(), all.end(), line) != all.end();
        },
        limit, 5ms);
  }

  // A line that begins with `prefix`, waited for.
  bool wait_line_starting(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    return qorva::testing::eventually(
        [&] {
          for (const auto& l : lines()) {
            if (l.rfind(prefix, 0) == 0) return true;
          }
          return false;
        },
        limit, 10ms);
  }

  // The address file the console named; empty when it named none in time.
  std::string address_file() {
    const std::string prefix = "[系统] 页面地址文件: ";
    std::string file;
    qorva::testing::eventually(
        [&] {
          for (const auto& l : lines()) {
            if (l.rfind(prefix, 0) == 0) {
              file = l.substr(prefix.size());
              return true;
            }
          }
          return false;
        },
        10s, 5ms);
    return file;
  }

  // The page's address from the address file the console named.
  std::string address() {
    const std::string file = address_file();
    if (file.empty()) return {};
    std::string a;
    std::getline(std::ifstream(file), a);
    return a;
  }

  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      out.push_back(l);
    }
    return out;
  }

#ifdef _WIN32
  // Ctrl+Break to the console's own process group.
  bool send_break() {
    return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_) != 0;
  }
#else
  void send_signal(int sig) {
    ::kill(pid_, sig);
  }  // our own child only
#endif

 private:
  void _append(bool to_out, const char* data, size_t n) {
    std::lock_guard lock(m_);
    (to_out ? out_ : err_).append(data, n);
  }

#ifdef _WIN32
  void _start(const std::vector<std::string>& env_pairs) {
    using qorva::windows::widen_or_throw;
    // The child inherits this environment with the test's changes, which end with the run.
    for (const auto& pair : env_pairs) {
      const size_t eq = pair.find('=');
      env_.set(pair.substr(0, eq).c_str(), pair.substr(eq + 1));
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end[2] = {}, write_end[2] = {};
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(::CreatePipe(&read_end[i], &write_end[i], &inherit, 0));
      ::SetHandleInformation(read_end[i], HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = write_end[0];
    si.hStdError = write_end[1];
    PROCESS_INFORMATION pi{};
    const std::wstring program = widen_or_throw(QORVA);
    std::wstring line = qorva::windows::command_line(program, {});
    // A process group of its own, so that a Ctrl+Break reaches the console alone.
    EXPECT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                                 nullptr, &si, &pi))
        << ::GetLastError();
    ::CloseHandle(write_end[0]);
    ::CloseHandle(write_end[1]);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    if (pi.hThread) ::CloseHandle(pi.hThread);
    for (int i = 0; i < 2; ++i) {
      readers_[i] = std::thread([this, h = read_end[i], to_out = i == 0] {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) _append(to_out, buf, n);
        ::CloseHandle(h);
      });
    }
  }

  void _kill() {
    if (process_) ::TerminateProcess(process_, 1);
  }

  int _wait(std::chrono::milliseconds limit) {
    if (!process_ ||
        ::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

  qorva::testing::ScopedEnv env_;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
#else
  void _start(const std::vector<std::string>& env_pairs) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> env = env_pairs;
    for (const char* keep : {"PATH", "HOME", "LANG"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = QORVA;
    char* argv[] = {arg0.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, QORVA.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    for (int i = 0; i < 2; ++i) {
      readers_[i] = std::thread([this, fd = i == 0 ? out[0] : err[0], to_out = i == 0] {
        char buf[4096];
        for (;;) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          _append(to_out, buf, static_cast<size_t>(n));
        }
        ::close(fd);
      });
    }
  }

  void _kill() {
    ::kill(pid_, SIGKILL);
  }

  int _wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  pid_t pid_ = 0;
#endif

  bool exited_ = false;
  std::thread readers_[2];
  std::mutex m_;
  std::string out_, err_;
};

// A bridge command over the wire protocol, as the page sends it.
struct Page {
  int port = 0;
  std::string token;
  explicit Page(const std::string& address) {
    size_t colon = address.find(':', 7), slash = address.find('/', colon);
    port = std::stoi(address.substr(colon + 1, slash - colon - 1));
    token = address.substr(address.find("#token=") + 7);
  }
  httplib::Result post(const std::string& command, const json& args = json::array()) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c.Post(("/api/" + command).c_str(), {{"X-Qorva-Token", token}}, args.dump(),
                  "application/json");
  }
  // The calls into the page that arrive within the limit.
  std::vector<std::string> calls(size_t n, int seconds) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(seconds, 0);
    std::string buffer;
    std::vector<std::string> got;
    c.Get(("/api/events?token=" + token).c_str(), [&](const char* d, size_t len) {
      buffer.append(d, len);
      for (size_t pos; (pos = buffer.find("\n\n")) != std::string::npos;) {
        std::string block = buffer.substr(0, pos);
        buffer.erase(0, pos + 2);
        const qorva::testing::PageEvent event = qorva::testing::parse_page_event(block);
        got.insert(got.end(), event.calls.begin(), event.calls.end());
      }
      return got.size() < n;
    });
    return got;
  }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = folder.path();
    install = dir / "install";
    profile = dir / "profile";
    fs::create_directories(install / "UI");
    fs::create_directories(profile);
    fs::create_directory(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    std::ofstream(install / "UI" / "index.html") << "<!doctype html><title>t</title>";
  }

  std::vector<std::string> env(const std::string& userprofile) {
    // The user's private files (the address file, the single-instance claim) go to the test's
    // folder: the runtime folder on Linux, the local application data on Windows.
    return {"QORVA_WINDOW=headless", "QORVA_INSTALL_ROOT=" + install.string(),
            "USERPROFILE=" + userprofile, "XDG_RUNTIME_DIR=" + (dir / "run").string(),
            "LOCALAPPDATA=" + (dir / "run").string(),
            // The user's settings and last scan too, on both systems.
            "XDG_CONFIG_HOME=" + (dir / "config").string(), "APPDATA=" + (dir / "config").string(),
            // The active defense may act on this test's own subtree only.
            "QORVA_PROCESS_SCOPE=" + std::to_string(own_pid()),
            // File protection watches nothing but a folder of the test's, here none.
            "QORVA_WATCH_SCOPE=" + (dir / "no-watch").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
  }

  void write_list(const std::string& text) {
    fs::create_directories(profile / "QORVA_Quarantine");
    std::ofstream(profile / "QORVA_Quarantine" / "quarantine_info.json", std::ios::binary) << text;
  }

  qorva::testing::TempFolder folder{"qorva-startup"};
  fs::path dir, install, profile;
};

// Lines in the given order, others allowed between them.
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const auto& l : lines) {
    if (at < want.size() && l == want[at]) ++at;
  }
  EXPECT_EQ(at, want.size()) << "missing from: "
                             << ::testing::PrintToString(want[std::min(at, want.size() - 1)])
                             << "\noutput:\n"
                             << ::testing::PrintToString(lines);
}

TEST_F(StartupTest, WithoutThePageItSaysSoAndEnds) {
  fs::remove_all(install / "UI");
  Console qorva(env(profile.string()));
  EXPECT_EQ(qorva.wait_exit(10s), 0);
  const std::string html = (install / "UI" / "index.html").string();
  EXPECT_EQ(qorva.lines(), (std::vector<std::string>{"错误: 找不到 HTML 文件: " + html,
                                                     "请修改 HTML_PATH 变量为正确的路径。"}));
  EXPECT_EQ(qorva.err(), "");
  EXPECT_FALSE(fs::exists(profile / "QORVA_Quarantine"));  // nothing was created
}

TEST_F(StartupTest, WithoutDataFilesEveryEngineSaysNotLoadedAndTheMonitorStarts) {
  Console qorva(env(profile.string()));
  ASSERT_TRUE(qorva.wait_line("[系统] 所有引擎加载完成"));
  const auto lines = qorva.lines();
  expect_in_order(lines,
                  {"[系统] 正在加载引擎...", "[隔离区] 无隔离文件", "[AI引擎] AI检测引擎未就绪",
                   "[病毒库] 未加载任何特征", "[白名单] 未加载任何特征", "[进程防护] 已启动",
                   "[进程防护] 已启用 (监控间隔: 10ms)", "[系统] 所有引擎加载完成"});
  EXPECT_TRUE(fs::is_directory(profile / "QORVA_Quarantine"));
  Page page(qorva.address());
  auto state = page.post("get_state");
  ASSERT_TRUE(state);
  EXPECT_EQ(json::parse(state->body)["protection"]["monitor_running"], true);
  page.post("close");  // its answer may be cut off by the shutdown it starts
  EXPECT_EQ(qorva.wait_exit(10s), 0);
  EXPECT_EQ(qorva.err(), "");
}

TEST_F(StartupTest, QuarantineFolderThatCannotBeMadeEndsTheLoaderButNotTheWindow) {
  // A regular file where the profile folder should be.
  std::ofstream(dir / "not-a-folder") << "x";
  Console qorva(env((dir / "not-a-folder").string()));
  Page page(qorva.address());
  qorva::testing::eventually([&] { return !qorva.err().empty(); }, 2s, 5ms);
  EXPECT_NE(qorva.err().find("引擎加载中止: "), std::string::npos)
      << qorva.err() << ::testing::PrintToString(qorva.lines());
  std::this_thread::sleep_for(1500ms);  // longer than the loader's wait: nothing more comes
  const auto lines = qorva.lines();
  for (const char* never : {"[系统] 所有引擎加载完成", "[AI引擎] AI检测引擎未就绪",
                            "[进程防护] 已启动", "[病毒库] 未加载任何特征"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), never), 0) << never;
  }
  // The window and the bridge go on, without the store, the model and the monitor.
  auto state = page.post("get_state");
  ASSERT_TRUE(state);
  json s = json::parse(state->body);
  EXPECT_EQ(s["quarantine_ready"], false);
  EXPECT_EQ(s["protection"]["monitor_running"], false);
  EXPECT_EQ(s["engines"]["ai_detector"]["present"], false);
  // The lists made before the failing step still serve the checks.
  EXPECT_EQ(s["engines"]["virus_db"]["present"], true);
  EXPECT_EQ(s["engines"]["white_db"]["present"], true);
  auto verdict = page.post("detect_file", {(dir / "not-a-folder").string()});
  ASSERT_TRUE(verdict);
  EXPECT_EQ(json::parse(verdict->body)["message"], "AI引擎未启用");
  EXPECT_EQ(page.post("quarantine_clear")->status, 200);
  page.post("close");  // its answer may be cut off by the shutdown it starts
  EXPECT_EQ(qorva.wait_exit(10s), 0);
}

TEST_F(StartupTest, StoredItemsReachThePageAfterTheWait) {
  struct Case {
    const char* list;
    size_t items;
  };
  const std::string item =
      R"j({"id":"q_20240101_000000_1","name":"a.exe","path":"/x/a.exe","quarantined_path":"/q/a.exe.vir","time":"2024-01-01 00:00:00","size":2048,"reason":"病毒库匹配 (SHA-256)"})j";
  for (const Case& c : {Case{"[]", 0}, Case{nullptr, 2}}) {
    SCOPED_TRACE(c.items);
    write_list(c.list ? c.list : "[" + item + "," + item + "]");
    Console qorva(env(profile.string()));
    Page page(qorva.address());
    // The page is connected before the loader's one-second wait ends.
    auto calls = page.calls(c.items == 0 ? 1 : c.items, c.items == 0 ? 2 : 10);
    const std::string summary = "[隔离区] 加载完成，共 " + std::to_string(c.items) + " 个文件";
    // The line is written before the calls, but its pipe may be read after them.
    if (c.items) {
      EXPECT_TRUE(qorva.wait_line(summary));
    }
    const auto lines = qorva.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), summary), c.items == 0 ? 0 : 1);
    ASSERT_EQ(calls.size(), c.items);
    for (size_t i = 0; i < calls.size(); ++i) {
      // Members in the stored order, as the store's own calls send them; the second item of
      // the one id gets one of its own at the load.
      std::string shown = item;
      if (i == 1) shown.replace(shown.find("_000000_1"), 9, "_000000_2");
      EXPECT_EQ(calls[i], R"({"fn":"addQuarantine","args":[)" + shown + "]}");
    }
    page.post("close");  // its answer may be cut off by the shutdown it starts
    EXPECT_EQ(qorva.wait_exit(10s), 0);
  }
}

TEST_F(StartupTest, ClosingDuringTheWaitEndsTheProcessBeforeAnyItemIsShown) {
  write_list(
      R"([{"id":"q_1","name":"a.exe","path":"/x/a.exe","quarantined_path":"/q/a.exe.vir","time":"t","size":1,"reason":""}])");
  Console qorva(env(profile.string()));
  Page page(qorva.address());
  ASSERT_TRUE(qorva.wait_line("[系统] 所有引擎加载完成"));
  page.post("close");  // the answer may not come back: the process ends
  EXPECT_EQ(qorva.wait_exit(5s), 0);
  const auto lines = qorva.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[隔离区] 加载完成，共 1 个文件"), 0);
}

// The console's whole life: loaded with lists and the model, its active defense ending a
// black-listed child, a scan, then the page's close. Every thread is joined by its owner on
// the way out, the destructors run, and the process ends with status 0 and nothing on its
// error output (built with a sanitizer, none of its reports).
TEST_F(StartupTest, AConsoleThatLoadedDefendedAndScannedEndsCleanlyWhenClosed) {
  const qorva::testing::SleepingProgram sleeping = qorva::testing::sleeping_program();
  const std::string& sleeper = sleeping.path;
  const std::string evil_name = "evil-sleep" + sleeping.extension;
  const std::vector<std::string>& sleep_args = sleeping.args;
  const fs::path demo = fs::path(QORVA_DEMO_DIR);
  fs::copy(demo / "Engine", install / "Engine", fs::copy_options::recursive);
  fs::create_directories(dir / "bad");
  const fs::path evil = dir / "bad" / evil_name;
  fs::copy_file(sleeper, evil);
  fs::permissions(evil, fs::perms::owner_all);
  // A scan that takes a moment: many files, one black-listed, one the model flags.
  for (int i = 0; i < 600; ++i) {
    std::ofstream(profile / ("f" + std::to_string(i) + ".exe"), std::ios::binary)
        << std::string(2048, static_cast<char>('a' + i % 26));
  }
  fs::copy_file(demo / "samples" / "qorva-test-threat.exe", profile / "model-threat.exe");
  std::ofstream(profile / "listed.exe", std::ios::binary) << std::string(4096, 'L');
  auto digest = [](const fs::path& file) {
    return "\"" + qorva::hex_upper(qorva::sha256_file(file.string()).value()) + "\"";
  };
  const fs::path lists = install / "Engine" / "virus" / "virus-SHA-256";
  std::ofstream(lists / "black" / "QORVA Security-virus.json")
      << "{\"file_hashes\": [" << digest(evil) << ", " << digest(profile / "listed.exe") << "]}";
  // This test's own program is in the defended subtree: it must never be taken for a threat.
  std::ofstream(lists / "white" / "QORVA Security-white.json")
      << "{\"file_hashes\": [" << digest(qorva::executable_path()) << "]}";

  struct Case {
    const char* name;
    bool wait_for_the_scan;
  };
  for (const Case& c :
       {Case{"closed once the scan is done", true}, Case{"closed while the scan runs", false}}) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(evil)) fs::copy_file(sleeper, evil);  // the first case quarantined it
    Console qorva(env(profile.string()));
    ASSERT_TRUE(qorva.wait_line("[AI引擎] AI检测引擎已就绪"));
    ASSERT_TRUE(qorva.wait_line("[系统] 所有引擎加载完成"));
    qorva::testing::ChildProcess child(evil.string(), sleep_args);
    ASSERT_GT(child.pid(), 0);
    EXPECT_TRUE(child.wait(20s).has_value()) << "the active defense left the child running";
    EXPECT_TRUE(qorva.wait_line(
        "[拦截] 已终止恶意进程: " + evil_name + " - 病毒库匹配 (SHA-256) (引擎: hash_db)", 20s));
    Page page(qorva.address());
    auto started = page.post("start_scan", {"quick"});
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200);
    if (c.wait_for_the_scan) {
      EXPECT_TRUE(qorva.wait_line_starting("[扫描] 完成，扫描 602 个文件，发现 2 个威胁", 60s))
          << ::testing::PrintToString(qorva.lines());
    }
    page.post("close");  // its answer may be cut off by the shutdown it starts
    EXPECT_EQ(qorva.wait_exit(60s), 0);
    // Nothing of its own on its error output. (ONNX Runtime for Windows writes this line there
    // when the system has no graphics adapter for it, as under Wine.)
    std::vector<std::string> err = Console::split(qorva.err());
    std::erase(err, "Failed to create DXGI factory.");
    EXPECT_TRUE(err.empty()) << qorva.err();
  }
}

// An update installed beside a running console is taken without a restart: a file the old
// content missed is found by the next check, while a scan that began on the old set ends.
TEST_F(StartupTest, AnUpdateIsTakenWithoutARestartWhileAScanRuns) {
  const fs::path demo = fs::path(QORVA_DEMO_DIR);
  fs::copy(demo / "Engine", install / "Engine", fs::copy_options::recursive);
  for (int i = 0; i < 600; ++i) {
    std::ofstream(profile / ("f" + std::to_string(i) + ".exe"), std::ios::binary)
        << std::string(2048, static_cast<char>('a' + i % 26));
  }
  // Too small for the model: only a list can find it.
  const fs::path missed = dir / "missed.bin";
  std::ofstream(missed, std::ios::binary) << "the old content does not know me";
  const std::string machine = (dir / "machine").string();
  std::vector<std::string> environment = env(profile.string());
  environment.push_back("QORVA_MACHINE_CONTENT=" + machine);
  environment.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  Console qorva(environment);
  ASSERT_TRUE(qorva.wait_line("[系统] 所有引擎加载完成"));
  Page page(qorva.address());
  auto before = json::parse(page.post("detect_file", {missed.string()})->body);
  EXPECT_EQ(before["state"], "lists_only") << before;
  json content = json::parse(page.post("get_state")->body)["content"];
  EXPECT_EQ(content["status"], "demonstration");
  EXPECT_EQ(content["demonstration"], true);
  ASSERT_EQ(page.post("start_scan", {"quick"})->status, 200);
  // Held paused until the new content is in use: it runs on the set it began with.
  auto paused = json::parse(page.post("pause_scan")->body);
  ASSERT_EQ(paused["ok"], true) << paused;

  // Version 2: the demo's files with the missed file's digest on the black list, made today.
  const fs::path source = dir / "new" / "Engine";
  fs::create_directories(source.parent_path());
  fs::copy(demo / "Engine", source, fs::copy_options::recursive);
  std::ofstream(source / "virus" / "virus-SHA-256" / "black" / "QORVA Security-virus.json")
      << "{\"file_hashes\": [\"" << qorva::hex_upper(qorva::sha256_file(missed.string()).value())
      << "\"]}";
  qorva::UpdateRequest request;
  request.content_folder = machine;
  request.source = [&](const std::string&,
                       const qorva::ContentChoice&) -> qorva::Result<qorva::NewContent> {
    return qorva::NewContent{source.string(), 2,  static_cast<int64_t>(std::time(nullptr)),
                             false,           {}, {}};
  };
  {
    const qorva::testing::ScopedEnv root("QORVA_INSTALL_ROOT", install.string());
    const qorva::testing::ScopedEnv at("QORVA_MACHINE_CONTENT", machine);
    const qorva::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    const qorva::testing::ScopedEnv local("LOCALAPPDATA", (dir / "data").string());
    ASSERT_EQ(qorva::run_update(request).kind, qorva::UpdateKind::applied);
  }
  EXPECT_TRUE(qorva.wait_line_starting("[更新] 已载入新内容, 无需重启: 内容版本 2 ", 10s))
      << ::testing::PrintToString(qorva.lines());
  auto after = json::parse(page.post("detect_file", {missed.string()})->body);
  EXPECT_EQ(after["state"], "dangerous") << after;
  EXPECT_EQ(after["engine"], "hash_db");
  content = json::parse(page.post("get_state")->body)["content"];
  EXPECT_EQ(content["version"], 2);
  EXPECT_EQ(content["status"], "protected");
  EXPECT_EQ(content["last_check"]["outcome"], "applied");
  EXPECT_EQ(json::parse(page.post("get_state")->body)["scan"]["scan_paused"], true);
  EXPECT_EQ(json::parse(page.post("resume_scan")->body)["ok"], true);
  EXPECT_TRUE(qorva.wait_line_starting("[扫描] 完成，扫描 600 个文件", 60s))
      << ::testing::PrintToString(qorva.lines());
  page.post("close");
  EXPECT_EQ(qorva.wait_exit(30s), 0);
}

// What the page set, and the last scan, come back after a restart; a saved process protection
// that is off starts the monitor idle (the loader still starts it) until the page turns it on.
TEST_F(StartupTest, SavedSettingsAndTheLastScanOutliveARestart) {
  std::ofstream(profile / "a.exe", std::ios::binary) << std::string(2048, 'a');
  json first_scan;
  {
    Console qorva(env(profile.string()));
    ASSERT_TRUE(qorva.wait_line("[系统] 所有引擎加载完成"));
    Page page(qorva.address());
    for (const auto& [command, args] :
         std::vector<std::pair<std::string, json>>{{"set_protection", {"p_proc", false}},
                                                   {"set_theme", {"dark"}},
                                                   {"set_language", {"en"}},
                                                   {"set_setting", {"s_boot", false}},
                                                   {"start_scan", {"quick"}}}) {
      auto answer = page.post(command, args);
      ASSERT_TRUE(answer && answer->status == 200) << command;
    }
    ASSERT_TRUE(qorva::testing::eventually([&] {
      auto state = page.post("get_state");
      if (!state) return false;
      first_scan = json::parse(state->body)["scan"]["last_scan"];
      return !first_scan.is_null();
    }));
    page.post("close");  // its answer may be cut off by the shutdown it starts
    EXPECT_EQ(qorva.wait_exit(10s), 0);
  }
  EXPECT_EQ(first_scan["mode"], "quick");
  EXPECT_EQ(first_scan["scanned"], 1);

  Console again(env(profile.string()));
  ASSERT_TRUE(again.wait_line("[系统] 所有引擎加载完成"));
  fs::path settings = dir / "config";
#ifdef _WIN32
  settings /= "QORVA";
#else
  settings /= "qorva";
#endif
  settings /= "settings.json";
  expect_in_order(again.lines(), {"[配置] 已读取保存的设置: " + settings.string(),
                                  "[进程防护] 已禁用", "[系统] 正在加载引擎...",
                                  "[进程防护] 已启用 (监控间隔: 10ms)", "[系统] 所有引擎加载完成"});
  Page page(again.address());
  auto config = page.post("get_config");
  ASSERT_TRUE(config);
  const json c = json::parse(config->body);
  EXPECT_EQ(c["theme"], "dark");
  EXPECT_EQ(c["language"], "en");
  EXPECT_EQ(c["accent"], "#0067c0");
  EXPECT_EQ(c["protection"]["p_proc"], false);
  EXPECT_EQ(c["settings"]["s_boot"], false);
  auto state = page.post("get_state");
  ASSERT_TRUE(state);
  json s = json::parse(state->body);
  EXPECT_EQ(s["protection"]["p_proc"], false);
  EXPECT_EQ(s["protection"]["monitor_running"], false);
  // The earlier run's scan, with no id of this run (whose first scan is 1).
  json restored = first_scan;
  restored["scan_id"] = 0;
  EXPECT_EQ(s["scan"]["last_scan"], restored);
  // Turned on from the page, the started monitor runs.
  ASSERT_TRUE(page.post("set_protection", {"p_proc", true}));
  state = page.post("get_state");
  ASSERT_TRUE(state);
  EXPECT_EQ(json::parse(state->body)["protection"]["monitor_running"], true);
  page.post("close");  // its answer may be cut off by the shutdown it starts
  EXPECT_EQ(again.wait_exit(10s), 0);
}

#ifdef _WIN32
using ::qorva::testing::under_wine;

TEST_F(StartupTest, AnInterruptedConsoleRemovesItsAddressFile) {
  Console qorva(env(profile.string()));
  const std::string file = qorva.address_file();
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(fs::exists(file));
  if (!qorva.send_break() && under_wine()) {
    // Wine delivers no console control events: GenerateConsoleCtrlEvent fails there (invalid
    // handle) whether the console is shared, new or attached to.
    GTEST_SKIP() << "Wine cannot send Ctrl+Break to a process";
  }
  EXPECT_EQ(static_cast<unsigned>(qorva.wait_exit(5s)), STATUS_CONTROL_C_EXIT);
  // The token is gone with the process.
  EXPECT_FALSE(fs::exists(file));
}
#else
TEST_F(StartupTest, AnInterruptedConsoleRemovesItsAddressFile) {
  for (int sig : {SIGINT, SIGTERM}) {
    Console qorva(env(profile.string()));
    const std::string file = qorva.address_file();
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(fs::exists(file));
    qorva.send_signal(sig);
    EXPECT_EQ(qorva.wait_exit(5s), 128 + sig);
    // The token is gone with the process.
    EXPECT_FALSE(fs::exists(file)) << sig;
  }
}
#endif

#ifndef _WIN32
// The tray's menu, through the tray's own D-Bus as a desktop's tray host sends it, acts on the
// console as the page's switch does, and the icon follows.
TEST_F(StartupTest, TheTrayMenuActsOnTheConsoleAndTheIconFollows) {
  std::unique_ptr<qorva::testing::PrivateSessionBus> bus;
  try {
    bus = std::make_unique<qorva::testing::PrivateSessionBus>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no private session bus: " << e.what();
  }
  qorva::testing::TestWatcher watcher;
  std::vector<std::string> environment = env(profile.string());
  for (std::string& pair : environment) {
    if (pair.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
      pair = "DBUS_SESSION_BUS_ADDRESS=" + bus->address();
    }
  }
  Console qorva(environment);
  ASSERT_TRUE(qorva.wait_line("[系统] 所有引擎加载完成"));
  ASSERT_TRUE(watcher.wait_for(1));
  const std::string item = watcher.registered()[0];
  qorva::testing::TrayHostView host;
  Page page(qorva.address());
  auto protection = [&] { return json::parse(page.post("get_state")->body)["protection"]; };
  auto shows = [&](const char* status, const char* entry) {
    return qorva::testing::eventually([&] {
      if (host.item_text(item, "Status") != status) return false;
      for (const auto& e : host.menu(item)) {
        if (e.label == entry) return true;
      }
      return false;
    });
  };
  EXPECT_TRUE(shows("Active", "暂停防护 15 分钟"));
  // The demo install's content is the demonstration content: the tooltip says so, as the page does.
  EXPECT_EQ(host.tooltip(item), "QORVA Security | 演示内容");

  // Pause: the switch's lines, the monitor off, the icon at risk with "resume"; resume undoes it.
  ASSERT_TRUE(host.click_label(item, "暂停防护 15 分钟"));
  ASSERT_TRUE(qorva::testing::eventually([&] { return protection()["p_proc"] == false; }));
  EXPECT_TRUE(shows("NeedsAttention", "恢复防护"));
  EXPECT_EQ(host.tooltip(item), "QORVA Security | 存在风险: 防护已暂停");
  // A pause is not kept: the saved switch stays on.
  EXPECT_EQ(json::parse(page.post("get_config")->body)["protection"]["p_proc"], true);
  ASSERT_TRUE(host.click_label(item, "恢复防护"));
  ASSERT_TRUE(qorva::testing::eventually([&] { return protection()["monitor_running"] == true; }));
  EXPECT_TRUE(shows("Active", "暂停防护 15 分钟"));

  // Switched off on the page: the tray offers to turn it on, and does.
  page.post("set_protection", {"p_proc", false});
  EXPECT_TRUE(shows("NeedsAttention", "开启防护"));
  ASSERT_TRUE(host.click_label(item, "开启防护"));
  ASSERT_TRUE(qorva::testing::eventually([&] { return protection()["monitor_running"] == true; }));
  EXPECT_EQ(json::parse(page.post("get_config")->body)["protection"]["p_proc"], true);
  EXPECT_TRUE(shows("Active", "暂停防护 15 分钟"));
  expect_in_order(qorva.lines(),
                  {"[托盘] 托盘图标已显示", "[防护] p_proc = False", "[进程防护] 已禁用",
                   "[托盘] 防护已暂停 15 分钟", "[防护] p_proc = True", "[进程防护] 已启用",
                   "[防护] p_proc = False", "[防护] p_proc = True"});

  // A quick scan of the profile folder runs to its end; quit ends the console.
  ASSERT_TRUE(host.click_label(item, "快速扫描"));
  EXPECT_TRUE(qorva::testing::eventually(
      [&] { return !json::parse(page.post("get_state")->body)["scan"]["last_scan"].is_null(); }));
  ASSERT_TRUE(host.click_label(item, "退出 QORVA"));
  EXPECT_EQ(qorva.wait_exit(10s), 0);
  EXPECT_EQ(qorva.err(), "");
}
#endif

}  // namespace
