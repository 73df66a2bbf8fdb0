// The bridge's commands driven over HTTP, as the page drives them.
#include "console/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "defense/active_defense_monitor.h"
#include "defense/tests/support/fake_watch.h"
#include "engines/ai_detector.h"
#include "engines/hash_database.h"
#include "engines/tests/ai_fixtures.h"
#include "host/headless_host.h"
#include "host/tests/support/page_events.h"
#include "platform/digest.h"
#include "profile/protection_history.h"
#include "quarantine/quarantine_manager.h"
#include "testing/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace qorva {
namespace {

using testing::write_file;

// No processes at all: the monitor runs but never touches anything.
class NoProcesses : public ProcessFacility {
 public:
  std::vector<int> list_pids() override { return {}; }
  std::vector<ProcessInfo> list_processes() override { return {}; }
  // Any pid asked for is reported as already vanished, which agrees with the empty lists above and
  // gives the monitor an outcome it can meet on a real system too.
  ProcessInfo describe(int pid, bool) override {
    throw ProcessError(ProcessErrorKind::vanished, std::to_string(pid));
  }
  std::unique_ptr<ProcessHandle> open(int pid) override {
    throw ProcessError(ProcessErrorKind::vanished, std::to_string(pid));
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = folder.path();
    write_file(dir / "UI" / "index.html", "<!doctype html>");
    // Names from UTF-8 texts: MinGW's library reads a narrow path's bytes as Latin-1.
    tools.memory_cleaner = (dir / fs::path(u8"QORVA-内存清理")).string();
    // The junk cleaner stand-in records its argument count.
#ifdef _WIN32
    tools.junk_cleaner = (dir / fs::path(u8"QORVA-垃圾清理.exe")).string();
    fs::copy_file(testing::child_program(), fs::path(dir / fs::path(u8"QORVA-垃圾清理.exe")));
    // The test's helper program, started with no arguments, writes "<count> <path>" to "ran"
    // in this folder and waits for "release" first.
    env.set("QORVA_TEST_CHILD_RECORD", dir.string());
    write_file(dir / "release", "");
    ran_file = dir / "ran";
#else
    tools.junk_cleaner = (dir / fs::path(u8"QORVA-垃圾清理")).string();
    // Written aside and renamed, so the test never reads it half written.
    const std::string ran = (dir / "junk-ran").string();
    write_file(tools.junk_cleaner, "#!/bin/sh\necho $# > \"" + ran + ".tmp\"\nmv \"" + ran +
                                       ".tmp\" \"" + ran + "\"\n");
    fs::permissions(tools.junk_cleaner, fs::perms::owner_all);
    ran_file = dir / "junk-ran";
#endif
    log = std::make_unique<testing::LogCapture>();
    settings = std::make_unique<SettingsStore>((dir / "config").string());
    bridge = std::make_unique<Bridge>(engines, store, host, tools, settings.get());
    bridge->register_commands(host);
    WindowSettings s;
    s.page_path = (dir / "UI" / "index.html").string();
    window = host.create_window(s);
    const std::string address = host.page_address();
    token = address.substr(address.find("#token=") + 7);
  }
  void TearDown() override {
    host.windows();
    log.reset();
  }

  // Status 0 means that no HTTP answer came at all, which sets a lost connection or a timeout
  // apart from a refusal such as 400.
  struct Answer {
    int status = 0;
    std::string body;
  };
  // The arguments travel as a JSON array in positional order: {"p_dl", false} is sent as
  // ["p_dl",false]. The call blocks until the command has answered, so a test may check its
  // effects right after. Each call has a client of its own, which lets one post wait on another
  // thread while a second one is sent.
  Answer post(const std::string& command, const json& args) {
    httplib::Client c("127.0.0.1", host.port());
    c.set_read_timeout(10, 0);
    auto res = c.Post(("/api/" + command).c_str(), {{"X-Qorva-Token", token}}, args.dump(),
                      "application/json");
    if (!res) return {};
    return {res->status, res->body};
  }

  static json call_args(const std::string& call) {
    return testing::call_args(call);
  }
  static std::string call_function(const std::string& call) {
    return testing::call_function(call);
  }

  // Taking also empties the capture: each call gives the lines logged since the one before, and a
  // call whose result is dropped clears the way for an exact comparison.
  std::vector<std::string> take_lines() {
    return log->take();
  }

  // The lists the loader would make, published as the engine set.
  void load_lists(const std::string& black, const std::string& white) {
    EngineSet set;
    init_databases(set, black, white);
    engines.publish(std::make_shared<const EngineSet>(std::move(set)));
  }

  // The next n calls into the page, as they travel (each call's JSON). Each read names the last
  // event it saw, as the page does, since the stream it replaced may have taken events it never
  // showed.
  std::vector<std::string> page_calls(size_t n) {
    httplib::Client c("127.0.0.1", host.port());
    c.set_read_timeout(5, 0);
    std::string buffer;
    std::vector<std::string> calls;
    const std::string url =
        "/api/events?token=" + token + (last_event.empty() ? "" : "&last=" + last_event);
    c.Get(url.c_str(), [&](const char* data, size_t len) {
      buffer.append(data, len);
      size_t pos;
      while ((pos = buffer.find("\n\n")) != std::string::npos) {
        std::string block = buffer.substr(0, pos);
        buffer.erase(0, pos + 2);
        const testing::PageEvent event = testing::parse_page_event(block);
        if (!event.id.empty()) last_event = event.id;
        calls.insert(calls.end(), event.calls.begin(), event.calls.end());
      }
      return calls.size() < n;
    });
    return calls;
  }

  testing::ScopedEnv env;
  testing::TempFolder folder{"qorva-bridge"};
  fs::path dir;
  fs::path ran_file;  // where the junk cleaner stand-in records its argument count
  ToolTable tools;
  EngineHolder engines;
  QuarantineHolder store;
  HeadlessHost host;
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<Window> window;
  std::string token;
  std::string last_event;
  std::unique_ptr<testing::LogCapture> log;
};

constexpr const char* SET_CONFIG =
    R"({"theme":"dark","accent":"#be185d","language":"en",)"
    R"("protection":{"p_proc":true,"p_dl":false,"p_file":true},)"
    R"("settings":{"s_ai":true,"s_cloud":false,"s_boot":true,"s_menu":true}})";

// Answers are compared as text, so the order of the keys counts here, not just their values.
constexpr const char* DEFAULT_CONFIG =
    R"({"theme":"light","accent":"#0067c0","language":"zh",)"
    R"("protection":{"p_proc":true,"p_dl":true,"p_file":true},)"
    R"("settings":{"s_ai":true,"s_cloud":true,"s_boot":true,"s_menu":true}})";

TEST_F(BridgeTest, CommandsAnswerAndLogAsThePageSentThem) {
  struct Case {
    std::string command;
    json args;
    int status;
    std::string body;  // exact answer
    std::vector<std::string> lines;
  };
  const std::string no_protection =
      R"("protection":{"monitor_running":false,"p_proc":false,"p_dl":false,"p_file":false,)"
      R"("available":{"p_proc":false,"p_dl":false,"p_file":false},)"
      R"("roads":{"p_file":"","p_dl":"","exec":"active_defense"},"problems":{}})";
  const std::string mem = json(tools.memory_cleaner).dump();
  const std::string junk = json(tools.junk_cleaner).dump();
  const std::vector<Case> cases = {
      {"get_config", json::array(), 200, DEFAULT_CONFIG, {}},
      {"notify_close", {"n_1"}, 200, R"({"ok":true})", {"[通知] 已关闭: n_1"}},
      {"notify_close", {42}, 200, R"({"ok":true})", {"[通知] 已关闭: 42"}},
      // Each setting answers what it took.
      {"set_theme",
       {"dark"},
       200,
       R"({"ok":true,"theme":"dark","saved":true})",
       {"[配置] 主题已切换为: dark"}},
      {"set_accent",
       {"#be185d"},
       200,
       R"({"ok":true,"accent":"#be185d","saved":true})",
       {"[配置] 强调色已保存: #be185d"}},
      {"set_language",
       {"en"},
       200,
       R"({"ok":true,"language":"en","saved":true})",
       {"[配置] 语言已切换为: en"}},
      {"set_protection",
       {"p_dl", false},
       200,
       R"({"ok":true,"key":"p_dl","value":false,"applied":false,"saved":true,)" + no_protection +
           "}",
       {"[防护] p_dl = False"}},
      {"set_protection",
       {"p_file", true},
       200,
       R"({"ok":true,"key":"p_file","value":true,"applied":false,"saved":true,)" + no_protection +
           "}",
       {"[防护] p_file = True"}},
      {"set_setting",
       {"s_cloud", false},
       200,
       R"({"ok":true,"key":"s_cloud","value":false,"applied":false,"saved":true})",
       {"[设置] s_cloud = False"}},
      // What was taken comes back.
      {"get_config", json::array(), 200, SET_CONFIG, {}},
      {"open_tool",
       {"t_nope"},
       200,
       R"({"ok":false,"reason":"unknown_tool","tool":"t_nope"})",
       {"[工具] 未知工具: t_nope"}},
      {"open_tool",
       {"t_mem"},
       200,
       R"({"ok":false,"tool":"t_mem","path":)" + mem + R"(,"reason":"missing"})",
       {"[工具] 文件不存在: " + tools.memory_cleaner}},
      {"open_tool",
       {"t_junk"},
       200,
       R"({"ok":true,"tool":"t_junk","path":)" + junk + "}",
       {"[工具] 已启动: " + tools.junk_cleaner}},
      // No store yet: the quarantine commands do nothing, say nothing, and answer why.
      {"quarantine_restore", {"q_1"}, 200, R"({"ok":false,"reason":"no_store","id":"q_1"})", {}},
      {"quarantine_delete", {"q_1"}, 200, R"({"ok":false,"reason":"no_store","id":"q_1"})", {}},
      {"quarantine_restore_all",
       json::array(),
       200,
       R"({"ok":false,"reason":"no_store","restored":[],"failed":[]})",
       {}},
      {"quarantine_clear", json::array(), 200, R"({"ok":false,"reason":"no_store"})", {}},
      // Without engines the single-file check still answers.
      {"detect_file",
       {(dir / "nothing.exe").string()},
       200,
       R"({"safe":true,"score":0.0,"message":"AI引擎未启用","state":"not_checked",)"
       R"("reason":"missing","engine":null,"file_path":)" +
           json((dir / "nothing.exe").string()).dump() + R"(,"file_name":"nothing.exe"})",
       {}},
      {"detect_file",
       {"C:\\x\\setup.MSI"},
       200,
       R"j({"safe":false,"score":1.0,"message":"MSI文件 (直接判毒)","state":"dangerous",)j"
       R"j("reason":null,"engine":"msi","file_path":"C:\\x\\setup.MSI","file_name":)j"
#ifdef _WIN32
       R"j("setup.MSI"})j",
#else
       R"j("C:\\x\\setup.MSI"})j",  // a backslash is part of a Linux name
#endif
       {}},
      {"minimize", json::array(), 200, R"({"ok":true})", {}},
      // Arguments of the wrong shape are refused before anything runs.
      {"set_theme", json::array(), 400, "", {}},
      {"set_protection", {"p_proc"}, 400, "", {}},
      // Values of another type are written as the page sent them and act on nothing; a switch
      // says it took no switch state.
      {"set_theme", {1}, 200, R"({"ok":true,"theme":1,"saved":false})", {"[配置] 主题已切换为: 1"}},
      {"set_protection",
       {"p_proc", "false"},
       200,
       R"({"ok":false,"reason":"not_boolean","key":"p_proc","value":"false","applied":false,)"
       R"("saved":false,)" +
           no_protection + "}",
       {"[防护] p_proc = false"}},
      {"set_setting",
       {true, "s_ai"},
       200,
       R"({"ok":false,"reason":"not_boolean","key":true,"value":"s_ai","applied":false,)"
       R"("saved":false})",
       {"[设置] True = s_ai"}},
      {"open_tool",
       {{{"key", "t_junk"}}},
       200,
       R"({"ok":false,"reason":"unknown_tool","tool":{"key":"t_junk"}})",
       {R"([工具] 未知工具: {"key":"t_junk"})"}},
      {"notify_close", {true}, 200, R"({"ok":true})", {"[通知] 已关闭: True"}},
      // A value cannot add a line of its own.
      {"set_theme",
       {"dark\n[拦截] 已终止恶意进程: x"},
       200,
       R"({"ok":true,"theme":"dark\n[拦截] 已终止恶意进程: x","saved":true})",
       {"[配置] 主题已切换为: dark\\n[拦截] 已终止恶意进程: x"}},
      {"quarantine_restore", {7}, 400, "", {}},
      {"detect_file", {nullptr}, 400, "", {}},
      {"get_config", {1}, 400, "", {}},
      {"start_scan_now", json::array(), 404, "", {}},
      // The scan's commands with no scan running say so.
      {"pause_scan",
       json::array(),
       200,
       R"({"ok":false,"reason":"not_scanning","scan_id":0,"paused":false})",
       {}},
      {"resume_scan",
       json::array(),
       200,
       R"({"ok":false,"reason":"not_scanning","scan_id":0,"paused":false})",
       {}},
      {"cancel_scan",
       json::array(),
       200,
       R"({"ok":false,"reason":"not_scanning","scan_id":0})",
       {"[扫描] 取消"}},
      // The result actions answer id by id, and with the ids that are still results.
      {"handle_scan_item",
       {"s1", "skip"},
       200,
       R"({"ok":false,"action":"skip","handled":[],"failed":[],"not_found":["s1"],"kept":[]})",
       {"[扫描] 处理项目: s1, 动作: skip", "[扫描] 未找到项目: s1"}},
      {"handle_scan_items",
       {json::array(), "process"},
       200,
       R"({"ok":true,"action":"process","handled":[],"failed":[],"not_found":[],"kept":[]})",
       {"[扫描] 批量处理 0 个项目, 动作: process"}},
      {"handle_scan_items",
       {{"s1"}, "delete"},
       200,
       R"({"ok":false,"reason":"unknown_action","action":"delete","handled":[],"failed":[],)"
       R"("not_found":["s1"],"kept":[]})",
       {"[扫描] 批量处理 1 个项目, 动作: delete", "[扫描] 未找到项目: s1"}},
      {"start_scan", json::array(), 400, "", {}},
      {"start_scan", {1}, 400, "", {}},
      {"handle_scan_item", {"s1"}, 400, "", {}},
      {"handle_scan_items", {"s1", "skip"}, 400, "", {}},
      {"handle_scan_items", {{"s1", 2}, "skip"}, 400, "", {}},
      {"pause_scan", {true}, 400, "", {}},
      // No store yet: nothing can be quarantined.
      {"quarantine_file",
       {(dir / "nothing.exe").string(), "病毒库匹配"},
       200,
       R"({"ok":false,"reason":"no_store"})",
       {}},
      {"quarantine_file", {"x"}, 400, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Answer a = post(c.command, c.args);
    EXPECT_EQ(a.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(take_lines(), c.lines);
  }
  // The tool was started with no arguments.
  std::istringstream ran(
      testing::read_file_when_ready(ran_file, std::chrono::seconds(5)).value_or(""));
  std::string argc;
  ran >> argc;
  EXPECT_EQ(argc, "0");
#ifdef _WIN32
  // Its program file goes with the test's folder once it has ended.
  testing::eventually([&] { return fs::exists(dir / "done"); }, std::chrono::seconds(5),
                      std::chrono::milliseconds(10));
#endif
}

// Every kind of value through the page's commands: what acts is saved, the rest is only
// written in its line; a new bridge on a new store (a restart) gives back what was saved.
TEST_F(BridgeTest, TheSettingsCommandsSaveWhatActsAndARestartGivesItBack) {
  struct Case {
    const char* command;
    json args;
    const char* line;
    bool saved;  // what the answer says
  };
  const Case cases[] = {
      {"set_theme", {"dark"}, "[配置] 主题已切换为: dark", true},
      {"set_accent", {"#be185d"}, "[配置] 强调色已保存: #be185d", true},
      {"set_language", {"en"}, "[配置] 语言已切换为: en", true},
      {"set_protection", {"p_proc", false}, "[防护] p_proc = False", true},
      {"set_protection", {"p_dl", false}, "[防护] p_dl = False", true},
      {"set_protection", {"p_file", false}, "[防护] p_file = False", true},
      {"set_setting", {"s_ai", false}, "[设置] s_ai = False", true},
      {"set_setting", {"s_cloud", false}, "[设置] s_cloud = False", true},
      {"set_setting", {"s_boot", false}, "[设置] s_boot = False", true},
      {"set_setting", {"s_menu", false}, "[设置] s_menu = False", true},
      // Of a type that does not act: written as sent, not saved.
      {"set_theme", {7}, "[配置] 主题已切换为: 7", false},
      {"set_accent", {nullptr}, "[配置] 强调色已保存: null", false},
      {"set_language", {{"zh"}}, R"([配置] 语言已切换为: ["zh"])", false},
      {"set_protection", {"p_dl", "true"}, "[防护] p_dl = true", false},
      {"set_setting", {"s_ai", 1}, "[设置] s_ai = 1", false},
      // Keys outside the record, or of the other group: written, not saved.
      {"set_protection", {"s_menu", true}, "[防护] s_menu = True", false},
      {"set_setting", {"p_proc", true}, "[设置] p_proc = True", false},
      {"set_setting", {"s_new", true}, "[设置] s_new = True", false},
      {"set_setting", {false, true}, "[设置] False = True", false},
  };
  take_lines();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const Answer a = post(c.command, c.args);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.body)["saved"], c.saved);
    EXPECT_EQ(take_lines(), std::vector<std::string>{c.line});
  }
  const json saved = json::parse(R"({"theme":"dark","accent":"#be185d","language":"en",
      "protection":{"p_proc":false,"p_dl":false,"p_file":false},
      "settings":{"s_ai":false,"s_cloud":false,"s_boot":false,"s_menu":false}})");
  EXPECT_EQ(json::parse(post("get_config", json::array()).body), saved);

  SettingsStore again((dir / "config").string());
  again.load();
  HeadlessHost other;
  // What was saved acts at once in the console that starts on it: the model switched off for
  // every check, the language of what it says outside the page.
  engines.set_model_switched_off(false);
  Bridge restarted(engines, store, other, tools, &again);
  EXPECT_EQ(json(restarted.get_config()), saved);
  EXPECT_TRUE(engines.model_switched_off());
  EXPECT_EQ(restarted.language(), Language::en);
}

TEST_F(BridgeTest, ProtectionSwitchReachesTheMonitorOnlyForProcessProtection) {
  NoProcesses processes;
  ActiveDefenseMonitor monitor(
      engines, store, [](auto&&...) { return true; }, processes);
  monitor.set_log_callback([](const std::string& text) { log_plain(text); });
  bridge->set_active_defense(&monitor);
  monitor.start();
  ASSERT_TRUE(monitor.is_running());
  take_lines();

  EXPECT_EQ(post("set_protection", {"p_dl", false}).status, 200);
  EXPECT_TRUE(monitor.is_running());
  // Only a boolean acts: 0 and "false" are written and switch nothing.
  EXPECT_EQ(post("set_protection", {"p_proc", 0}).status, 200);
  EXPECT_EQ(post("set_protection", {"p_proc", "false"}).status, 200);
  EXPECT_TRUE(monitor.is_running());
  take_lines();
  EXPECT_EQ(post("set_protection", {"p_dl", false}).status, 200);
  const json off_answer = json::parse(post("set_protection", {"p_proc", false}).body);
  EXPECT_FALSE(monitor.is_running());
  EXPECT_EQ(off_answer["applied"], true);
  EXPECT_EQ(off_answer["protection"]["monitor_running"], false);
  // The monitor's own lines interleave; the bridge's are these.
  std::vector<std::string> off;
  for (const auto& l : take_lines()) {
    if (l.rfind("[防护]", 0) == 0) off.push_back(l);
  }
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[0], "[防护] p_dl = False");
  EXPECT_EQ(off[1], "[防护] p_proc = False");
  EXPECT_EQ(json::parse(post("get_state", json::array()).body)["protection"]["monitor_running"],
            false);

  const json off_state = json::parse(post("get_state", json::array()).body)["protection"];
  EXPECT_EQ(off_state["p_proc"], false);  // the real state, not the defaults
  EXPECT_EQ(off_state["available"], json::parse(R"({"p_proc":true,"p_dl":false,"p_file":false})"));

  // The answer has the protection as it now stands: the page needs no other look.
  const json on = json::parse(post("set_protection", {"p_proc", true}).body);
  EXPECT_TRUE(monitor.is_running());
  EXPECT_EQ(on["ok"], true);
  EXPECT_EQ(on["applied"], true);
  EXPECT_EQ(on["protection"]["p_proc"], true);
  EXPECT_EQ(on["protection"]["monitor_running"], true);
  EXPECT_EQ(take_lines().front(), "[防护] p_proc = True");
  EXPECT_EQ(json::parse(post("get_state", json::array()).body)["protection"]["monitor_running"],
            true);
  monitor.stop();
  bridge->set_active_defense(nullptr);
}

TEST_F(BridgeTest, QuarantineCommandsForwardToTheStoreWhichTellsThePage) {
  ConsolePageChannel channel(bridge->page());
  init_quarantine_manager(store, &channel, (dir / "profile" / "QORVA_Quarantine").string());
  const fs::path victim = dir / "downloads" / fs::path(u8"坏程序.exe");
  write_file(victim, std::string(4096, 'x'));
  ASSERT_TRUE(store->add_file_copy(victim.string(), "病毒库匹配 (SHA-256)"));
  ASSERT_FALSE(fs::exists(victim));

  json state = json::parse(post("get_state", json::array()).body);
  ASSERT_TRUE(state["quarantine_ready"].get<bool>());
  ASSERT_EQ(state["quarantine"].size(), 1u);
  const std::string id = state["quarantine"][0]["id"];
  EXPECT_EQ(state["quarantine"][0]["name"], "坏程序.exe");
  EXPECT_EQ(state["window"], "headless");

  EXPECT_EQ(post("quarantine_restore", {"no-such-id"}).body,
            R"({"ok":false,"id":"no-such-id","reason":"not_found"})");
  // The restore says where the file went, and so does the page's call that drops the row.
  EXPECT_EQ(post("quarantine_restore", {id}).body,
            R"({"ok":true,"id":")" + id + R"(","name":"坏程序.exe","restored_to":)" +
                json(victim.string()).dump() + R"(,"renamed":false})");
  EXPECT_TRUE(fs::exists(victim));
  auto calls = page_calls(2);
  ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls)
                              << ::testing::PrintToString(take_lines());
  EXPECT_EQ(calls[0].rfind(R"({"fn":"addQuarantine","args":[{"id":)", 0), 0u);
  EXPECT_EQ(calls[1], R"({"fn":"removeQuarantine","args":[")" + id + R"(",)" +
                          json::object({{"restored_to", victim.string()}}).dump() + "]}");
  EXPECT_TRUE(json::parse(post("get_state", json::array()).body)["quarantine"].empty());

  // A file the page checked is quarantined with the reason it gives; the answer is its item.
  json card = json::parse(post("quarantine_file", {victim.string(), "AI检测分数: 0.9100"}).body);
  EXPECT_EQ(card["ok"], true);
  EXPECT_FALSE(fs::exists(victim));
  state = json::parse(post("get_state", json::array()).body);
  ASSERT_EQ(state["quarantine"].size(), 1u);
  EXPECT_EQ(card["item"], state["quarantine"][0]);
  EXPECT_EQ(state["quarantine"][0]["reason"], "AI检测分数: 0.9100");
  EXPECT_EQ(post("quarantine_file", {victim.string(), "x"}).body,
            R"({"ok":false,"reason":"missing"})");  // gone now
  // Restored beside a file that took its name meanwhile: renamed, and said so.
  write_file(victim, "new");
  const std::string second = state["quarantine"][0]["id"];
  const json beside = json::parse(post("quarantine_restore", {second}).body);
  EXPECT_EQ(beside["restored_to"], victim.string() + ".restored");
  EXPECT_EQ(beside["renamed"], true);
  fs::path restored = victim;
  restored += ".restored";  // a path made of the text would take it in the system's code page
  ASSERT_TRUE(fs::exists(restored));
  page_calls(2);
  ASSERT_TRUE(store->add_file_copy(victim.string()));
  ASSERT_TRUE(store->add_file_copy(victim.string() + ".restored"));
  EXPECT_EQ(post("quarantine_clear", json::array()).body,
            R"({"ok":true,"cleared":2,"copies_kept":0})");
  calls = page_calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], R"({"fn":"clearQuarantine","args":[]})");
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_EQ(post("quarantine_delete", {second}).body,
            R"({"ok":false,"id":")" + second + R"(","reason":"not_found"})");
}

// Restoring all answers item by item: where each went, and why one could not.
TEST_F(BridgeTest, RestoreAllAnswersEachItem) {
  init_quarantine_manager(store, nullptr, (dir / "profile" / "QORVA_Quarantine").string());
  QuarantineManager& quarantine = *store.get();
  const fs::path a = dir / "downloads" / "a.exe", b = dir / "downloads" / "b.exe";
  write_file(a, "a");
  write_file(b, "b");
  ASSERT_TRUE(quarantine.add_file_copy(a.string(), "t"));
  ASSERT_TRUE(quarantine.add_file_copy(b.string(), "t"));
  const auto items = quarantine.get_items();
  // The second item's copy is removed by hand: it cannot come back.
  fs::remove(items[1]["quarantined_path"].get<std::string>());
  const json all = json::parse(post("quarantine_restore_all", json::array()).body);
  EXPECT_EQ(all["ok"], false);
  ASSERT_EQ(all["restored"].size(), 1u);
  EXPECT_EQ(all["restored"][0]["id"], items[0]["id"]);
  EXPECT_EQ(all["restored"][0]["restored_to"], a.string());
  ASSERT_EQ(all["failed"].size(), 1u);
  EXPECT_EQ(all["failed"][0]["id"], items[1]["id"]);
  EXPECT_EQ(all["failed"][0]["name"], "b.exe");
  EXPECT_EQ(all["failed"][0]["reason"], "no_copy");
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(BridgeTest, SingleFileCheckUsesTheLoadedLists) {
  const fs::path bad = dir / "bad.bin";
  const fs::path good = dir / "good.msi";
  write_file(bad, std::string(2048, 'b'));
  write_file(good, std::string(2048, 'g'));
  const fs::path black = dir / "black.json", white = dir / "white.json";
  write_file(black, json{{"file_hashes", {hex_upper(*sha256_file(bad.string()))}}}.dump());
  write_file(white, json{{"file_hashes", {hex_upper(*sha256_file(good.string()))}}}.dump());
  load_lists(black.string(), white.string());
  take_lines();
  EXPECT_EQ(post("detect_file", {bad.string()}).body,
            R"({"safe":false,"score":1.0,"message":"病毒库匹配","state":"dangerous",)"
            R"("reason":null,"engine":"hash_db","file_path":)" +
                json(bad.string()).dump() + R"(,"file_name":"bad.bin"})");
  // The white list comes first, even for a .msi name.
  EXPECT_EQ(post("detect_file", {good.string()}).body,
            R"({"safe":true,"score":0.0,"message":"白名单文件","state":"safe",)"
            R"("reason":null,"engine":"white_list","file_path":)" +
                json(good.string()).dump() + R"(,"file_name":"good.msi"})");
  // Without a model, a file the lists do not know was checked by the lists alone.
  EXPECT_EQ(json::parse(post("detect_file", {(dir / "UI" / "index.html").string()}).body)["state"],
            "lists_only");
  EXPECT_TRUE(take_lines().empty());
  json engines_state = json::parse(post("get_state", json::array()).body)["engines"];
  EXPECT_EQ(engines_state["virus_db"]["count"], 1);
  EXPECT_EQ(engines_state["white_db"]["loaded"], true);
  EXPECT_EQ(engines_state["ai_detector"]["present"], false);
}

// The verdict card's quarantine takes the file the check read: another file put at its name
// since is refused; checked again, it goes. A file no check read is taken as the store finds it.
TEST_F(BridgeTest, TheVerdictCardQuarantinesTheFileItChecked) {
  const fs::path bad = dir / "downloads" / "bad.bin";
  const std::string content(2048, 'b');
  write_file(bad, content);
  const fs::path black = dir / "black.json", none = dir / "none.json";
  write_file(black, json{{"file_hashes", {hex_upper(sha256(content))}}}.dump());
  load_lists(black.string(), none.string());
  init_quarantine_manager(store, nullptr, (dir / "profile" / "QORVA_Quarantine").string());
  ASSERT_EQ(json::parse(post("detect_file", {bad.string()}).body)["state"], "dangerous");
  fs::remove(bad);
  write_file(bad, content);  // the same bytes in another file
  take_lines();
  const json refused = json::parse(post("quarantine_file", {bad.string(), "病毒库匹配"}).body);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["reason"], "changed");
  EXPECT_NE(refused["error"].get<std::string>().find("changed since it was checked"),
            std::string::npos);
  const auto lines = take_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("changed since it was checked"), std::string::npos) << lines.back();
  EXPECT_TRUE(fs::exists(bad));

  ASSERT_EQ(json::parse(post("detect_file", {bad.string()}).body)["state"], "dangerous");
  EXPECT_EQ(json::parse(post("quarantine_file", {bad.string(), "病毒库匹配"}).body)["ok"], true);
  EXPECT_FALSE(fs::exists(bad));

  const fs::path unchecked = dir / "downloads" / "never-checked.exe";
  write_file(unchecked, content);
  EXPECT_EQ(json::parse(post("quarantine_file", {unchecked.string(), "x"}).body)["ok"], true);
  EXPECT_FALSE(fs::exists(unchecked));
}

TEST_F(BridgeTest, AQuickScanOverTheBridgeFindsProcessesAndIsWholeInTheState) {
  const fs::path profile = dir / "home";
  const fs::path bad = profile / "tools" / "bad.exe";
  write_file(bad, std::string(4096, 'b'));
  write_file(profile / "good.exe", std::string(4096, 'g'));
  const fs::path black = dir / "black.json";
  write_file(black, json{{"file_hashes", {hex_upper(*sha256_file(bad.string()))}}}.dump());
  load_lists(black.string(), (dir / "none.json").string());
  ConsolePageChannel channel(bridge->page());
  init_quarantine_manager(store, &channel, (dir / "QORVA_Quarantine").string());
  testing::ScopedEnv env("USERPROFILE", profile.string());
  take_lines();

  EXPECT_EQ(post("start_scan", {"quick"}).body, R"({"ok":true,"scan_id":1,"mode":"quick","root":)" +
                                                    json(profile.string()).dump() + "}");
  const auto calls = page_calls(5);
  ASSERT_EQ(calls.size(), 5u);
  // Every call names its scan; the table's say which list of results they mirror and where
  // each row stands in it.
  const std::string list = std::to_string(uint64_t{1} << 32);
  EXPECT_EQ(calls[0], R"({"fn":"clearScan","args":[{"scan_id":1,"results_total":0,)"
                      R"("results_version":)" +
                          list + "}]}");
  EXPECT_EQ(calls[1], R"({"fn":"setScanProgress","args":[0,{"scan_id":1,"scanned":0,"total":0}]})");
  EXPECT_EQ(calls[2], R"({"fn":"addScanRow","args":["bad.exe",)" + json(bad.string()).dump() +
                          R"j(,"risk","s1",{"scan_id":1,"threat_name":"病毒库匹配 (SHA-256)",)j"
                          R"j("engine":"hash_db","score":null,"index":0,"results_total":1,)j"
                          R"j("results_version":)j" +
                          list + R"(,"risk_count":1}]})");
  EXPECT_EQ(calls[3],
            R"({"fn":"setScanProgress","args":[100,{"scan_id":1,"scanned":2,"total":2}]})");
  EXPECT_EQ(calls[4].rfind(R"({"fn":"scanDone","args":[1,{"scan_id":1,"time":)", 0), 0u);
  ASSERT_TRUE(testing::eventually([&] {
    return !json::parse(post("get_state", json::array()).body)["scan"]["is_scanning"].get<bool>();
  }));
  const json scan = json::parse(post("get_state", json::array()).body)["scan"];
  EXPECT_EQ(scan["risk_count"], 1);
  EXPECT_EQ(scan["scanned_count"], 2);
  EXPECT_EQ(scan["results"][0]["id"], "s1");
  EXPECT_EQ(scan["results"][0]["file_path"], bad.string());
  EXPECT_EQ(scan["last_scan"]["risks"], 1);
  EXPECT_EQ(scan["last_scan"]["scan_id"], 1);
  EXPECT_EQ(scan["scan_id"], 1);
  EXPECT_EQ(scan["last_scan"]["not_searched"], json::array());

  take_lines();
  EXPECT_EQ(post("handle_scan_items", {{"s1"}, "process"}).body,
            R"({"ok":true,"action":"process","handled":["s1"],"failed":[],"not_found":[],)"
            R"("kept":[]})");
  EXPECT_FALSE(fs::exists(bad));
  const auto after = page_calls(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(call_function(after[0]), "addQuarantine");
  // Taken out, the result leaves a list of its own: the next number.
  EXPECT_EQ(after[1], R"({"fn":"clearScan","args":[{"scan_id":1,"results_total":0,)"
                      R"("results_version":)" +
                          std::to_string((uint64_t{1} << 32) + 1) + "}]}");
  const auto lines = take_lines();
  EXPECT_EQ(lines.front(), "[扫描] 批量处理 1 个项目, 动作: process");
  EXPECT_EQ(lines.back(), "[扫描] 批量处理完成，已处理 1 个项目");
  EXPECT_TRUE(json::parse(post("get_state", json::array()).body)["scan"]["results"].empty());
}

// Many threats: get_state carries the first of the results and how many there are; the rest
// comes a page at a time on request, and a redraw tells the first page of a new list again.
TEST_F(BridgeTest, TheStateCarriesAPageOfTheResultsAndTheRestComesOnRequest) {
  const fs::path profile = dir / "home";
  for (int i = 0; i < 450; ++i) {
    write_file(profile / ("t" + std::to_string(i) + ".msi"), std::string(1024, 'm'));
  }
  testing::ScopedEnv env("USERPROFILE", profile.string());
  EXPECT_EQ(post("start_scan", {"quick"}).status, 200);
  ASSERT_TRUE(testing::eventually([&] {
    return json::parse(post("get_state", json::array()).body)["scan"]["last_scan"].is_object();
  }));
  const json scan = json::parse(post("get_state", json::array()).body)["scan"];
  ASSERT_EQ(scan["results"].size(), SCAN_RESULTS_PAGE);
  EXPECT_EQ(scan["results_total"], 450);
  const uint64_t version = scan["results_version"];

  std::vector<std::string> ids;
  std::map<std::string, std::string> name_of;
  for (size_t offset = 0;; offset += 128) {
    const json page = json::parse(post("get_scan_results", {offset, 128}).body);
    EXPECT_EQ(page["results_total"], 450);
    EXPECT_EQ(page["results_version"], version);
    EXPECT_EQ(page["offset"], offset);
    if (page["results"].empty()) break;
    for (const auto& r : page["results"]) {
      ids.push_back(r["id"]);
      name_of[r["id"]] = r["file_name"];
    }
  }
  ASSERT_EQ(ids.size(), 450u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "s" + std::to_string(i + 1));
  EXPECT_EQ(scan["results"][SCAN_RESULTS_PAGE - 1]["id"], ids[SCAN_RESULTS_PAGE - 1]);
  // One answer holds at most SCAN_RESULTS_MAX_PAGE results.
  EXPECT_EQ(json::parse(post("get_scan_results", {0, 100000}).body)["results"].size(), 450u);
  for (const json& bad : {json{-1, 10}, json{0}, json{"0", 1}, json{1.5, 2}, json{0, nullptr}}) {
    EXPECT_EQ(post("get_scan_results", bad).status, 400) << bad.dump();
  }

  // The scan's own calls first: the start, a row and a tenth of a progress call per threat, the
  // end. Then a result taken out: a list of its own, its first page told, the rest not.
  const auto scan_calls = page_calls(1 + 1 + 450 + 45 + 1 + 1);
  ASSERT_EQ(call_function(scan_calls.back()), "scanDone");
  EXPECT_EQ(call_args(scan_calls.back())[0], 450);
  take_lines();
  // Processed without a store, a result stays, and the answer says so; skipped, it goes.
  const json kept = json::parse(post("handle_scan_items", {{"s3", "s2", "s999"}, "process"}).body);
  EXPECT_EQ(kept["ok"], false);
  EXPECT_EQ(kept["handled"], json::array());
  ASSERT_EQ(kept["failed"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(kept["failed"][i]["id"], i == 0 ? "s3" : "s2");
    EXPECT_EQ(kept["failed"][i]["reason"], "no_store");
    EXPECT_EQ(kept["failed"][i]["name"], name_of[i == 0 ? "s3" : "s2"]);
    EXPECT_FALSE(kept["failed"][i].contains("error"));  // nothing failed to say more of
  }
  EXPECT_EQ(kept["not_found"], json::array({"s999"}));
  EXPECT_EQ(kept["kept"], json::array({"s2", "s3"}));
  EXPECT_EQ(json::parse(post("handle_scan_item", {"s1", "skip"}).body)["handled"],
            json::array({"s1"}));
  const auto redraw = page_calls(1 + SCAN_RESULTS_PAGE);
  ASSERT_EQ(redraw.size(), 1 + SCAN_RESULTS_PAGE);
  EXPECT_EQ(redraw[0], R"({"fn":"clearScan","args":[{"scan_id":1,"results_total":449,)"
                       R"("results_version":)" +
                           std::to_string(version + 1) + "}]}");
  for (size_t i = 0; i < SCAN_RESULTS_PAGE; ++i) {
    const json args = call_args(redraw[i + 1]);
    EXPECT_EQ(args[3], "s" + std::to_string(i + 2));
    EXPECT_EQ(args[4]["index"], i);
    EXPECT_EQ(args[4]["results_total"], 449);
    EXPECT_EQ(args[4]["results_version"], version + 1);
  }
  EXPECT_EQ(json::parse(post("get_scan_results", {448, 10}).body)["results"][0]["id"], "s450");
}

// With no page listening the queue of calls fills up: its failure is written once, and how many
// more calls it dropped once at the scan's end; the page that comes later learns it all from
// get_state.
TEST_F(BridgeTest, AFullQueueIsSaidOnceWithHowManyCallsItDropped) {
  const fs::path profile = dir / "home";
  for (int i = 0; i < 1500; ++i) {
    write_file(profile / ("t" + std::to_string(i) + ".msi"), std::string(1024, 'm'));
  }
  testing::ScopedEnv env("USERPROFILE", profile.string());
  take_lines();
  EXPECT_EQ(post("start_scan", {"quick"}).status, 200);
  // Under Wine beside the other tests the 1,500 files take their time.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return json::parse(post("get_state", json::array()).body)["scan"]["last_scan"].is_object();
      },
      std::chrono::seconds(120)));
  std::vector<std::string> failures;
  for (const std::string& line : take_lines()) {
    if (line.rfind("[JS调用]", 0) == 0) failures.push_back(line);
  }
  // 1,654 calls (the start, 1,500 rows, 150 progress calls, the end) for a queue of 1,024.
  const std::string full = "[JS调用] 失败: page not connected and its queue is full";
  EXPECT_EQ(failures, (std::vector<std::string>{full, full + "（又重复 629 次）"}));
  const json scan = json::parse(post("get_state", json::array()).body)["scan"];
  EXPECT_EQ(scan["results_total"], 1500);
  EXPECT_EQ(scan["last_scan"]["risks"], 1500);
  EXPECT_EQ(scan["is_scanning"], false);
  // Once the page listens, its calls go through again and nothing more is written.
  ASSERT_EQ(page_calls(1024).size(), 1024u);
  EXPECT_EQ(post("handle_scan_item", {"s1", "skip"}).status, 200);
  EXPECT_EQ(call_function(page_calls(1)[0]), "clearScan");
  for (const std::string& line : take_lines()) EXPECT_NE(line.rfind("[JS调用]", 0), 0u) << line;
}

// The collection stops adding extensions past its cap: the scan's end says which it left.
TEST_F(BridgeTest, AScanSaysWhichExtensionsItDidNotSearch) {
  const fs::path profile = dir / "home";
  for (int i = 0; i < 5001; ++i) write_file(profile / "decoys" / (std::to_string(i) + ".exe"), "");
  write_file(profile / "setup.msi", std::string(2048, 'm'));
  testing::ScopedEnv env("USERPROFILE", profile.string());
  EXPECT_EQ(post("start_scan", {"quick"}).status, 200);
  // Under Wine each of the 5,001 opens takes its time.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return json::parse(post("get_state", json::array()).body)["scan"]["last_scan"].is_object();
      },
      std::chrono::seconds(120)));
  const json unsearched = {".dll", ".sys", ".com", ".scr", ".msi"};
  const json last = json::parse(post("get_state", json::array()).body)["scan"]["last_scan"];
  EXPECT_EQ(last["risks"], 0);
  EXPECT_EQ(last["not_searched"], unsearched);
  const auto calls = page_calls(1 + 1 + 1 + 1);
  ASSERT_EQ(calls.size(), 4u);
  const json done = call_args(calls[3]);
  EXPECT_EQ(done[1]["not_searched"], unsearched);
}

// Names that would reorder the text around them, or hide a separator, reach the page visibly
// escaped in every copy of them: the scan's results, the single-file check's card and the
// active defense's interceptions. A backslash is a separator only on Windows.
TEST_F(BridgeTest, NamesReachThePageAsTheyAreShown) {
  const fs::path profile = dir / "home";
  struct Name {
    std::string raw, shown;
  };
  std::vector<Name> names = {
      {"invoice\xE2\x80\xAEgpj.msi", "invoice\\u202egpj.msi"},
      {"line\xE2\x80\xA8sep.msi", "line\\u2028sep.msi"},
      {"\xE2\x81\xA6isolate.msi", "\\u2066isolate.msi"},
  };
#ifndef _WIN32
  names.push_back({"back\\nslash.msi", "back\\nslash.msi"});
#endif
  std::set<std::string> shown;
  for (const Name& n : names) {
    write_file(profile / fs::path(std::u8string(n.raw.begin(), n.raw.end())),
               std::string(2048, 'm'));
    shown.insert(n.shown);
  }
  testing::ScopedEnv env("USERPROFILE", profile.string());
  EXPECT_EQ(post("start_scan", {"quick"}).status, 200);
  ASSERT_TRUE(testing::eventually([&] {
    return json::parse(post("get_state", json::array()).body)["scan"]["last_scan"].is_object();
  }));
  const json results = json::parse(post("get_state", json::array()).body)["scan"]["results"];
  std::set<std::string> got;
  for (const auto& r : results) {
    got.insert(r["file_name"].get<std::string>());
    const std::string path = r["file_path"];
    EXPECT_EQ(path.substr(path.size() - r["file_name"].get<std::string>().size()), r["file_name"]);
  }
  EXPECT_EQ(got, shown);
  EXPECT_EQ(json::parse(post("get_scan_results", {0, 10}).body)["results"], results);

  const std::string card_path =
      (profile / fs::path(std::u8string(names[0].raw.begin(), names[0].raw.end()))).string();
  const json card = json::parse(post("detect_file", {card_path}).body);
  EXPECT_EQ(card["file_name"], names[0].shown);
  EXPECT_EQ(card["file_path"], shown_text(card_path));

  bridge->record_interception({card_path, "MSI文件 (直接判毒)", "msi", {}, true});
  const json record = json::parse(post("get_state", json::array()).body)["interceptions"].back();
  EXPECT_EQ(record["name"], names[0].shown);
  EXPECT_EQ(record["path"], shown_text(card_path));
  EXPECT_EQ(record["path"].get<std::string>().find("\xE2\x80\xAE"), std::string::npos);
}

TEST_F(BridgeTest, InterceptionsReachThePageAndTheStateAsRecords) {
  bridge->record_interception({"/tmp/x/evil", "AI检测 (分数: 0.9100)", "heuristic", 0.91, true});
  const auto calls = page_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind(R"({"fn":"addInterception","args":[{"time":)", 0), 0u);
  const json records = json::parse(post("get_state", json::array()).body)["interceptions"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "evil");
  EXPECT_EQ(records[0]["path"], "/tmp/x/evil");
  EXPECT_EQ(records[0]["threat_name"], "AI检测 (分数: 0.9100)");
  EXPECT_EQ(records[0]["engine"], "heuristic");
  EXPECT_DOUBLE_EQ(records[0]["score"].get<double>(), 0.91);
  EXPECT_EQ(records[0]["quarantined"], true);
  EXPECT_EQ(records[0]["source"], "process");
  // At most fifty are kept, the newest.
  for (int i = 0; i < 60; ++i)
    bridge->record_interception({"/p/" + std::to_string(i), "t", "msi", {}, false});
  const json kept = json::parse(post("get_state", json::array()).body)["interceptions"];
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.back()["name"], "59");
  EXPECT_EQ(kept.back()["score"], nullptr);
}

// p_file and p_dl act where a watch opens: the state says the road, a watch that cannot be
// opened leaves the switch off and says why, and a threat a guard meets is a record of its road.
TEST_F(BridgeTest, FileAndDownloadProtectionSwitchTheirGuardsAndTellTheirRoads) {
  auto feed = std::make_shared<defense_testing::FakeFeed>();
  ProtectionRoads roads;
  roads.files = [feed] { return defense_testing::open_fake_watch(feed, "fanotify"); };
  roads.downloads = []() -> Result<OpenedWatch> {
    return Error::of(std::errc::permission_denied, "cannot watch 'Downloads'");
  };
  FileProtection protection(engines, store, {}, roads);
  protection.set_interception_callback(
      [this](const Interception& i) { bridge->record_interception(i); });
  bridge->set_file_protection(&protection);

  const json on = json::parse(post("set_protection", {"p_file", true}).body);
  EXPECT_EQ(on["ok"], true);
  EXPECT_EQ(on["applied"], true);
  EXPECT_EQ(on["protection"]["p_file"], true);
  EXPECT_EQ(on["protection"]["available"]["p_file"], true);
  EXPECT_EQ(on["protection"]["roads"]["p_file"], "fanotify");
  EXPECT_TRUE(protection.is_on("p_file"));

  const json refused = json::parse(post("set_protection", {"p_dl", true}).body);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["reason"], "not_applied");
  EXPECT_EQ(refused["protection"]["p_dl"], false);
  EXPECT_EQ(refused["protection"]["available"]["p_dl"], false);
  EXPECT_EQ(refused["protection"]["problems"]["p_dl"],
            "无法监视: cannot watch 'Downloads': " +
                std::make_error_code(std::errc::permission_denied).message());
  // Not available any more: asked again, it is not tried again.
  EXPECT_EQ(json::parse(post("set_protection", {"p_dl", true}).body)["applied"], false);

  const json off = json::parse(post("set_protection", {"p_file", false}).body);
  EXPECT_EQ(off["protection"]["p_file"], false);
  EXPECT_TRUE(feed->closed);

  bridge->record_interception({"/tmp/x/evil.exe", "t", "hash_db", {}, true, "download"});
  EXPECT_EQ(json::parse(post("get_state", json::array()).body)["interceptions"].back()["source"],
            "download");
  bridge->set_file_protection(nullptr);
}

// The user's lists through the page's commands: each edit answers the lists as they stand and
// is saved, a refusal says why, and the engines answer an allowed file white from the next
// check on; the scans and the active defense take the exclusions.
TEST_F(BridgeTest, TheUsersListsAreEditedSavedAndActOnTheChecks) {
  const std::string black = write_file(dir / "black.json", R"({"file_hashes":[]})");
  const fs::path evil = dir / "evil.exe";
  write_file(evil, "MZ" + std::string(4094, 'e'));
  const std::string digest = hex_upper(*sha256_file(evil.string()));
  load_lists(write_file(dir / "black2.json", R"({"file_hashes":[")" + digest + R"("]})"), black);

  const std::string excluded = (dir / "mine").string();
  json answer = json::parse(post("add_excluded_folder", {excluded}).body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["changed"], true);
  EXPECT_EQ(answer["saved"], true);
  EXPECT_EQ(answer["lists"]["excluded_folders"], json::array({excluded}));
  EXPECT_EQ(answer["lists"]["always_excluded"].size(), 1u);
  answer = json::parse(post("add_excluded_folder", {excluded}).body);
  EXPECT_EQ(answer["changed"], false);
  EXPECT_EQ(post("add_excluded_folder", {"relative/path"}).body.find(R"("reason":"invalid")") !=
                std::string::npos,
            true);
  EXPECT_EQ(
      json::parse(post("add_excluded_extension", {".ISO"}).body)["lists"]["excluded_extensions"],
      json::array({"iso"}));
  EXPECT_EQ(json::parse(post("add_excluded_extension", {"a/b"}).body)["reason"], "invalid");
  EXPECT_EQ(post("add_excluded_extension", {7}).status, 400);

  // Allowed, the black-listed file is white for the single-file check, and no longer after.
  EXPECT_EQ(json::parse(post("detect_file", {evil.string()}).body)["state"], "dangerous");
  answer = json::parse(post("allow_file", {evil.string()}).body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["sha256"], digest);
  ASSERT_EQ(answer["lists"]["allowed_files"].size(), 1u);
  EXPECT_EQ(answer["lists"]["allowed_files"][0]["name"], shown_text(evil.string()));
  json card = json::parse(post("detect_file", {evil.string()}).body);
  EXPECT_EQ(card["state"], "safe");
  EXPECT_EQ(card["engine"], "user_allow");
  EXPECT_EQ(json::parse(post("allow_file", {(dir / "gone.exe").string()}).body)["reason"],
            "unreadable");
  EXPECT_EQ(json::parse(post("allow_digest", {"xyz", "n"}).body)["reason"], "invalid");
  EXPECT_EQ(
      json::parse(
          post("allow_digest", {std::string(64, 'a'), "other"}).body)["lists"]["allowed_files"]
          .size(),
      2u);

  // What was saved is what a restarted console acts on.
  SettingsStore again((dir / "config").string());
  again.load();
  EXPECT_EQ(again.lists().folders, std::vector<std::string>{excluded});
  EXPECT_EQ(again.lists().allowed.size(), 2u);
  EngineHolder restarted_engines;
  QuarantineHolder no_store;
  HeadlessHost other_host;
  Bridge restarted(restarted_engines, no_store, other_host, tools, &again);
  ASSERT_NE(restarted_engines.current()->user_allowed, nullptr);
  EXPECT_EQ(restarted_engines.current()->user_allowed->digest_count(), 2u);
  EXPECT_TRUE(restarted.user_records().exclusions().excludes_folder(excluded + "/x"));

  EXPECT_EQ(json::parse(post("remove_allowed_file", {digest}).body)["changed"], true);
  EXPECT_EQ(json::parse(post("detect_file", {evil.string()}).body)["state"], "dangerous");
  EXPECT_EQ(
      json::parse(post("remove_excluded_folder", {excluded}).body)["lists"]["excluded_folders"],
      json::array());
  EXPECT_EQ(json::parse(post("remove_excluded_extension", {"iso"}).body)["changed"], true);
  EXPECT_EQ(json::parse(post("get_user_lists", json::array()).body)["allowed_files"].size(), 1u);
}

// Every interception and quarantine action goes to the history, which the page reads newest
// first, by source, and exports as CSV or JSON into the folder the user chooses; "Allow" on a
// quarantine item allows its file and restores it.
TEST_F(BridgeTest, TheHistoryKeepsInterceptionsAndQuarantineActionsAndExportsThem) {
  ProtectionHistory history((dir / "data").string());
  bridge->user_records().set_history(&history);
  ConsolePageChannel channel(bridge->page(),
                             [this](std::string_view action, const auto& item, const auto& extra) {
                               bridge->user_records().record_quarantine(action, item, extra);
                             });
  init_quarantine_manager(store, &channel, (dir / "profile" / "QORVA_Quarantine").string());
  const fs::path victim = dir / "downloads" / "bad.exe";
  write_file(victim, "MZ" + std::string(4094, 'b'));
  const std::string digest = hex_upper(*sha256_file(victim.string()));
  bridge->record_interception({"/tmp/x/=cmd",
                               "病毒库匹配 (SHA-256)",
                               "hash_db",
                               {},
                               true,
                               "process",
                               *sha256_file(victim.string())});
  ASSERT_TRUE(store->add_file_copy(victim.string(), "病毒库匹配 (SHA-256)"));
  const std::string id = store->get_items()[0]["id"];

  json allowed = json::parse(post("quarantine_allow", {id}).body);
  EXPECT_EQ(allowed["ok"], true);
  EXPECT_EQ(allowed["sha256"], digest);
  EXPECT_EQ(allowed["restore"]["ok"], true);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_EQ(engines.current()->user_allowed->digest_count(), 1u);
  EXPECT_EQ(json::parse(post("quarantine_allow", {id}).body)["reason"], "not_found");

  json page = json::parse(post("get_history", {0, 10, ""}).body);
  ASSERT_EQ(page["records"].size(), 4u);
  std::vector<std::string> actions;
  for (const auto& r : page["records"])
    actions.push_back(r["source"].get<std::string>() + ":" + r["action"].get<std::string>());
  EXPECT_EQ(actions, (std::vector<std::string>{"quarantine:restored", "quarantine:allowed",
                                               "quarantine:quarantined", "process:blocked"}));
  EXPECT_EQ(page["records"][3]["sha256"], digest);
  EXPECT_EQ(page["more"], false);
  page = json::parse(post("get_history", {1, 1, "quarantine"}).body);
  ASSERT_EQ(page["records"].size(), 1u);
  EXPECT_EQ(page["records"][0]["action"], "allowed");
  EXPECT_EQ(page["more"], true);
  EXPECT_EQ(json::parse(post("get_history", {0, 1, "nowhere"}).body)["reason"], "unknown_source");

  const fs::path out = dir / "exports";
  fs::create_directories(out);
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    auto exported = std::async(std::launch::async, [&] {
      return post("export_history", {format, "process"});
    });
    // The page's calls before it (the interception, the quarantine's) come first.
    std::string asked;
    while (asked.empty()) {
      for (const std::string& call : page_calls(1)) {
        if (call_function(call) == "askPath") asked = call;
      }
    }
    ASSERT_EQ(post("window_answer_path", {call_args(asked)[0], out.string()}).status, 200);
    const json answer = json::parse(exported.get().body);
    ASSERT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["count"], 1);
    const std::string text = testing::read_file(answer["path"].get<std::string>());
    if (std::string(format) == "json") {
      const json records = json::parse(text);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["path"], "/tmp/x/=cmd");
      EXPECT_EQ(records[0]["source"], "process");
    } else {
      // The name that begins with "=" is no formula for a spreadsheet.
      EXPECT_NE(text.find(",'=cmd,"), std::string::npos) << text;
      EXPECT_EQ(text.rfind("time,source,action,", 0), 0u);
    }
  }
  EXPECT_EQ(json::parse(post("export_history", {"xml", ""}).body)["reason"], "unknown_format");
}

// The choosers ask the page with their title, in the language the page set.
TEST_F(BridgeTest, TheChoosersAskThePageWithTheirTitleInTheUsersLanguage) {
  struct Case {
    const char* language;
    const char* command;
    const char* kind;
    const char* title;
  };
  const Case cases[] = {
      {"zh", "select_folder", "folder", "选择要扫描的文件夹"},
      {"zh", "select_file", "file", "选择要检测的文件"},
      {"en", "select_folder", "folder", "Choose a folder to scan"},
      {"en", "select_file", "file", "Choose a file to check"},
      // A language the console does not speak leaves the last one standing.
      {"fr", "select_file", "file", "Choose a file to check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.command);
    ASSERT_EQ(post("set_language", {c.language}).status, 200);
    auto chosen = std::async(std::launch::async, [&] { return post(c.command, json::array()); });
    auto calls = page_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(call_function(calls[0]), "askPath");
    const json request = call_args(calls[0]);
    EXPECT_EQ(request[1], c.kind);
    EXPECT_EQ(request[2], c.title);
    EXPECT_EQ(post("window_answer_path", {request[0], ""}).status, 200);
    Answer a = chosen.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"("")");  // cancelled: empty text
  }
}

// s_ai switches the model of the single-file check at once, and the state says it is switched
// off (the model itself stays loaded and ready for when it is switched on again).
TEST_F(BridgeTest, TheModelSwitchActsAtOnceOnTheSingleFileCheckAndTheState) {
  const std::string black = write_file(dir / "black.json", R"({"file_hashes":[]})");
  EngineSet set;
  init_databases(set, black, black);
  const std::string model = testing_ai::make_model(folder, "pair");  // always answers 0.7
  init_ai_detector(set, model, write_file(dir / "features.json", R"(["a","b","c","d"])"));
  ASSERT_TRUE(set.ai_detector->is_ready());
  engines.publish(std::make_shared<const EngineSet>(std::move(set)));
  const std::string file = write_file(dir / "tool.exe", "MZ" + std::string(4094, 'q'));
  take_lines();

  struct Step {
    json value;
    bool applied;
    const char* state;
    json reason;
    const char* message;
    bool switched_off;
  };
  const Step steps[] = {
      {false, true, "lists_only", "model_switched_off", "AI引擎未启用", true},
      {"true", false, "lists_only", "model_switched_off", "AI引擎未启用", true},  // no switch state
      {true, true, "dangerous", nullptr, "AI检测分数: 0.7000", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value.dump());
    const json answer = json::parse(post("set_setting", {"s_ai", s.value}).body);
    EXPECT_EQ(answer["applied"], s.applied);
    EXPECT_EQ(take_lines(),
              std::vector<std::string>{"[设置] s_ai = " + (s.value.is_boolean()
                                                               ? bool_text(s.value.get<bool>())
                                                               : s.value.get<std::string>())});
    const json verdict = json::parse(post("detect_file", {file}).body);
    EXPECT_EQ(verdict["state"], s.state);
    EXPECT_EQ(verdict["reason"], s.reason);
    EXPECT_EQ(verdict["message"], s.message);
    const json state = json::parse(post("get_state", json::array()).body);
    EXPECT_EQ(state["engines"]["ai_detector"]["ready"], true);
    EXPECT_EQ(state["engines"]["ai_detector"]["switched_off"], s.switched_off);
    EXPECT_EQ(state["settings_available"]["s_ai"], true);
  }
}

TEST_F(BridgeTest, PageCallsEncodeEveryArgumentAndStoreFailuresAreNotLogged) {
  PageContract& page = bridge->page();
  ASSERT_TRUE(
      page.call(PageFunction::add_scan_row, {"a\"b.exe", "C:\\dir\\a\"b\u2028.exe", "risk"}));
  ASSERT_TRUE(page.remove_quarantine("q1"));
  auto calls = page_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  // Texts as JSON strings; a line separator escaped, so the call also reads as a script.
  EXPECT_EQ(calls[0],
            R"({"fn":"addScanRow","args":["a\"b.exe","C:\\dir\\a\"b\u2028.exe","risk"]})");
  EXPECT_EQ(call_args(calls[0])[1], "C:\\dir\\a\"b\u2028.exe");
  EXPECT_EQ(calls[1], R"({"fn":"removeQuarantine","args":["q1"]})");

  // A name that is not UTF-8 cannot be encoded: the call says why, and the store's call
  // writes nothing.
  const std::string broken = "bad\xff.exe";
  std::string error;
  EXPECT_FALSE(page.call(PageFunction::add_scan_row, {broken}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(page.remove_quarantine(broken));
  EXPECT_TRUE(take_lines().empty());

  // No window: nothing is called and nothing is written.
  window->destroy();
  EXPECT_FALSE(page.clear_quarantine());
  bridge->_send_js(PageFunction::clear_scan, {});
  EXPECT_TRUE(take_lines().empty());
}

// Records the names of the commands registered with it.
class NamingHost : public HeadlessHost {
 public:
  void add_command(const std::string& name, BridgeCommand command) override {
    names.insert(name);
    HeadlessHost::add_command(name, std::move(command));
  }
  std::set<std::string> names;
};

// The quoted names of one list of the page's protocol module, in order.
std::vector<std::string> protocol_list(const std::string& module, const std::string& list) {
  const std::string opening = "export const " + list + " = Object.freeze([";
  const size_t begin = module.find(opening);
  if (begin == std::string::npos) return {};
  const size_t end = module.find("]);", begin);
  std::vector<std::string> names;
  for (size_t at = module.find('"', begin); at < end; at = module.find('"', at + 1)) {
    const size_t close = module.find('"', at + 1);
    names.push_back(module.substr(at + 1, close - at - 1));
    at = close;
  }
  return names;
}

// The page and the console list the same names: the functions the console calls, in the
// same order, and the commands the page sends (the bridge's and the window host's own).
TEST(PageProtocolTest, ThePageAndTheConsoleListTheSameNames) {
  const std::string module =
      testing::read_file(fs::path(QORVA_SOURCE_DIR) / "ui" / "js" / "protocol.js");
  const std::vector<std::string> functions(PAGE_FUNCTION_NAMES.begin(), PAGE_FUNCTION_NAMES.end());
  EXPECT_EQ(protocol_list(module, "PAGE_FUNCTIONS"), functions);

  EngineHolder engines;
  const QuarantineHolder store;
  NamingHost host;
  ToolTable tools;
  Bridge bridge(engines, store, host, tools);
  bridge.register_commands(host);
  std::set<std::string> commands = host.names;
  commands.insert({"window_answer_path", "window_start_move"});
  const std::vector<std::string> listed = protocol_list(module, "COMMANDS");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), commands);
  EXPECT_EQ(listed.size(), commands.size());  // each once
}

TEST_F(BridgeTest, CloseDestroysTheWindowOnce) {
  std::thread loop([&] { host.run(); });
  EXPECT_EQ(post("close", json::array()).status, 200);
  loop.join();  // run() returned: the program would end here
  EXPECT_TRUE(host.windows().empty());
  bridge->close();
  bridge->minimize();
}

#ifndef _WIN32
// s_boot and s_menu act on the session's entries (in folders of the test's own here; the
// registry's side is the platform's test): what the page is told is what stands there.
TEST_F(BridgeTest, StartAtSignInAndScanWithShowWhatStandsInTheSession) {
  const SessionPlaces places{.config_home = (dir / "xdg-config").string(),
                             .data_home = (dir / "xdg-data").string(),
                             .registry_root = {}};
  const SessionSwitches switches(SessionEntries((dir / "QORVA").string(), "", places));
  bridge->set_session_switches(&switches);
  const std::string boot = dir / "xdg-config" / "autostart" / "qorva.desktop";
  const std::string menu = dir / "xdg-data" / "applications" / "qorva-scan-with.desktop";
  const auto shown = [&](const std::string& key) {
    const json config = json::parse(post("get_config", json::array()).body);
    const json state = json::parse(post("get_state", json::array()).body);
    EXPECT_EQ(state["settings_available"][key], true);
    EXPECT_EQ(state["settings"][key], config["settings"][key]);
    return config["settings"][key];
  };
  // A new user: nothing is there, so off, whatever the default record says.
  EXPECT_EQ(shown("s_boot"), false);
  EXPECT_EQ(shown("s_menu"), false);
  take_lines();

  json a = json::parse(post("set_setting", {"s_boot", true}).body);
  EXPECT_EQ(a, json::parse(R"({"ok":true,"key":"s_boot","value":true,"applied":true,)"
                           R"("state":true,"saved":true})"));
  EXPECT_TRUE(fs::is_regular_file(boot));
  EXPECT_EQ(shown("s_boot"), true);
  EXPECT_EQ(take_lines(), std::vector<std::string>{"[设置] s_boot = True"});

  // Removed by hand: saved on, shown off, since nothing would start.
  fs::remove(boot);
  EXPECT_EQ(shown("s_boot"), false);

  // A folder where the entry goes: the switch stays off and says why.
  testing::make_folders(menu + "/x");
  a = json::parse(post("set_setting", {"s_menu", true}).body);
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["reason"], "not_applied");
  EXPECT_EQ(a["state"], false);
  EXPECT_EQ(shown("s_menu"), false);
  const std::vector<std::string> lines = take_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[设置] s_menu = True");
  EXPECT_EQ(lines[1].rfind("[设置] 右键菜单项写入失败: ", 0), 0u) << lines[1];
  fs::remove_all(menu);
  a = json::parse(post("set_setting", {"s_menu", true}).body);
  EXPECT_EQ(a["state"], true);
  a = json::parse(post("set_setting", {"s_menu", false}).body);
  EXPECT_EQ(a["state"], false);
  EXPECT_FALSE(fs::exists(menu));
  bridge->set_session_switches(nullptr);
}
#endif

}  // namespace
}  // namespace qorva
