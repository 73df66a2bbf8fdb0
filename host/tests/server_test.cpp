// The page server answers only its own page: token, Host, Origin, and no path out of UI/.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/page_channel.h"
#include "host/event_hub.h"
#include "host/headless_host.h"
#include "host/page_server.h"
#include "support/hostile_peers.h"
#include "support/page_events.h"
#include "testing/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace qorva {
namespace {

using testing::eventually;
using testing::write_file;

using TempDir = testing::TempFolder;

// An install's UI/ folder with a secret beside it and links inside and out.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui = tmp.path() / "UI";
    write_file(ui / "index.html", "<!doctype html><title>page</title>");
    write_file(ui / "js" / "app.js", "export {};");
    write_file(tmp.path() / "secret.txt", "SECRET");
    // MinGW's library makes no symbolic links, nor does Wine's CreateSymbolicLinkW (it says it
    // did and makes nothing): there the cases of links are left out.
    std::error_code ec;
    fs::create_symlink(tmp.path() / "secret.txt", ui / "out.txt", ec);
    if (!ec) fs::create_symlink(ui / "js" / "app.js", ui / "in.js", ec);
    links = !ec && fs::is_symlink(ui / "in.js");
    server = std::make_unique<PageServer>(ui.string(), 4);
    server->add_command("echo", [this](const json& args) {
      ++runs;
      return nlohmann::ordered_json(args);
    });
    server->add_command("ordered", [](const json&) {
      return nlohmann::ordered_json{{"z", 1}, {"a", 2}};
    });
    server->add_command("nothing", [this](const json&) {
      ++runs;
      return nlohmann::ordered_json();
    });
    server->add_command("picky", [](const json& args) -> nlohmann::ordered_json {
      if (args.size() != 1 || !args[0].is_string()) throw BadArguments("one text");
      return args[0];
    });
    server->start();
    host = "127.0.0.1:" + std::to_string(server->port());
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(5, 0);
    return c;
  }

  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers) {
    auto c = client();
    return c.Post(path.c_str(), headers, body, "application/json");
  }

  httplib::Headers with_token(httplib::Headers h = {}) {
    h.emplace("X-Qorva-Token", server->token());
    return h;
  }

  TempDir tmp;
  fs::path ui;
  std::unique_ptr<PageServer> server;
  std::string host;
  std::atomic<int> runs{0};
  bool links = false;
};

TEST_F(ServerTest, ServesOnlyFilesInsideThePageFolder) {
  struct Case {
    const char* path;
    int status;
    const char* body;
    bool link = false;
  };
  const Case cases[] = {
      {"/index.html", 200, "<!doctype html><title>page</title>"},
      {"/", 200, "<!doctype html><title>page</title>"},
      {"/js/app.js", 200, "export {};"},
      {"/in.js", 200, "export {};", true},  // a link that stays inside
      {"/out.txt", 404, nullptr, true},     // a link that leaves
      {"/../secret.txt", 404, nullptr},
      {"/js/../../secret.txt", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/js/%2E%2E/%2e%2E/secret.txt", 404, nullptr},
      {"/%2e%2e%2fsecret.txt", 404, nullptr},
      {"/js/..%5c..%5csecret.txt", 404, nullptr},
      {"/index.html::$DATA", 404, nullptr},  // a file's stream on Windows
      {"/Z:/secret.txt", 404, nullptr},      // a drive on Windows
      {"/js", 404, nullptr},                 // a folder is not a file
      {"/missing.html", 404, nullptr},
  };
  for (const Case& c : cases) {
    if (c.link && !links) continue;
    SCOPED_TRACE(c.path);
    auto cl = client();
    auto res = cl.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.body) {
      EXPECT_EQ(res->body, c.body);
    }
    EXPECT_EQ(res->body.find("SECRET"), std::string::npos);
  }
}

TEST_F(ServerTest, EveryAnswerCarriesAPolicyForTheOwnOriginOnly) {
  auto cl = client();
  auto page = cl.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  EXPECT_EQ(csp.find("http"), std::string::npos);
  auto refused = post("/api/echo", "[]", {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("Content-Security-Policy"), csp);
}

TEST_F(ServerTest, CommandsAnswerTheirResultAndRefuseForeignRequests) {
  const std::string own_origin = "http://" + host;
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int status;
    std::string result;  // empty: not compared
    bool runs;
  };
  const std::vector<Case> cases = {
      {"echo", "/api/echo", R"([1,"二",{"a":null}])", with_token(), 200, R"([1,"二",{"a":null}])",
       true},
      {"nothing gives null", "/api/nothing", "[]", with_token(), 200, "null", true},
      {"own origin", "/api/echo", "[]", with_token({{"Origin", own_origin}}), 200, "[]", true},
      {"localhost name", "/api/echo", "[]",
       with_token({{"Host", "localhost:" + std::to_string(server->port())}}), 200, "[]", true},
      {"no token", "/api/echo", "[]", {}, 403, "", false},
      {"wrong token", "/api/echo", "[]", {{"X-Qorva-Token", std::string(64, '0')}}, 403, "", false},
      {"token prefix",
       "/api/echo",
       "[]",
       {{"X-Qorva-Token", server->token().substr(0, 63)}},
       403,
       "",
       false},
      {"foreign host", "/api/echo", "[]", with_token({{"Host", "evil.example:80"}}), 403, "",
       false},
      {"rebound name", "/api/echo", "[]",
       with_token({{"Host", "evil.example:" + std::to_string(server->port())}}), 403, "", false},
      {"other port", "/api/echo", "[]", with_token({{"Host", "127.0.0.1:1"}}), 403, "", false},
      {"foreign origin", "/api/echo", "[]", with_token({{"Origin", "http://evil.example"}}), 403,
       "", false},
      {"null origin", "/api/echo", "[]", with_token({{"Origin", "null"}}), 403, "", false},
      {"unknown command", "/api/format_disk", "[]", with_token(), 404, "", false},
      {"nested path", "/api/echo/x", "[]", with_token(), 404, "", false},
      {"bad json", "/api/echo", "[1,", with_token(), 400, "", false},
      {"object body", "/api/echo", "{}", with_token(), 400, "", false},
      {"empty body", "/api/echo", "", with_token(), 400, "", false},
      {"bad arguments", "/api/picky", "[3]", with_token(), 400, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = runs;
    auto res = post(c.path, c.body, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.result.empty()) {
      EXPECT_EQ(json::parse(res->body), json::parse(c.result));
    }
    EXPECT_EQ(runs - before, c.runs ? 1 : 0);
  }
}

TEST_F(ServerTest, ResultKeepsItsMemberOrder) {
  auto res = post("/api/ordered", "[]", with_token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"z":1,"a":2})");
}

TEST_F(ServerTest, ForeignHostIsRefusedForPagesToo) {
  auto cl = client();
  auto res = cl.Get("/index.html", {{"Host", "evil.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

// Reads n calls of the stream, each with its number; each data line is one call's JSON.
std::vector<std::pair<std::string, std::string>> read_events(int port, const std::string& token,
                                                             size_t n,
                                                             httplib::Headers headers = {}) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(5, 0);
  std::string buffer;
  std::vector<std::pair<std::string, std::string>> events;
  auto res =
      c.Get(("/api/events?token=" + token).c_str(), headers, [&](const char* data, size_t len) {
        buffer.append(data, len);
        size_t end;
        while ((end = buffer.find("\n\n")) != std::string::npos) {
          std::string block = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          // Each call with its own number: the event's is its last call's.
          const testing::PageEvent event = testing::parse_page_event(block);
          const uint64_t last = event.id.empty() ? 0 : std::stoull(event.id);
          for (size_t i = 0; i < event.calls.size(); ++i) {
            events.emplace_back(std::to_string(last - (event.calls.size() - 1 - i)),
                                event.calls[i]);
          }
        }
        return events.size() < n;
      });
  if (events.size() < n) ADD_FAILURE() << "stream ended: " << httplib::to_string(res.error());
  return events;
}

TEST_F(ServerTest, EventsQueuedBeforeThePageConnectsArriveInOrder) {
  // A text's line break travels escaped: each call stays one data line.
  const std::vector<std::string> calls = {
      page_call_json(PageFunction::clear_scan, {}),
      page_call_json(PageFunction::add_quarantine, {nlohmann::ordered_json{{"name", "a\nb"}}}),
      page_call_json(PageFunction::scan_done, {2})};
  EXPECT_EQ(calls[1], R"({"fn":"addQuarantine","args":[{"name":"a\nb"}]})");
  for (const auto& c : calls) ASSERT_TRUE(server->events().push(c));
  auto got = read_events(server->port(), server->token(), 3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].second, calls[i]);

  // A reconnect resumes after the last event it saw; a new page gets only what nobody got.
  const std::string later = page_call_json(PageFunction::scan_done, {3});
  ASSERT_TRUE(server->events().push(later));
  auto resumed = read_events(server->port(), server->token(), 2, {{"Last-Event-ID", got[1].first}});
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[0].second, calls[2]);
  EXPECT_EQ(resumed[1].second, later);
}

TEST_F(ServerTest, CallsThatCameTogetherGoAsOneEvent) {
  PageServer roomy(ui.string(), 1024);
  roomy.start();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(roomy.events().push(page_call_json(PageFunction::add_scan_row, {i})));
  }
  httplib::Client c("127.0.0.1", roomy.port());
  c.set_read_timeout(5, 0);
  std::string buffer;
  std::vector<testing::PageEvent> events;
  c.Get(("/api/events?token=" + roomy.token()).c_str(), [&](const char* data, size_t len) {
    buffer.append(data, len);
    for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
      testing::PageEvent e = testing::parse_page_event(buffer.substr(0, end));
      buffer.erase(0, end + 2);
      if (!e.calls.empty()) events.push_back(std::move(e));
    }
    return events.empty();
  });
  // A browser dispatches one event, not five hundred.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, "500");
  ASSERT_EQ(events[0].calls.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(events[0].calls[i], R"({"fn":"addScanRow","args":[)" + std::to_string(i) + "]}");
  }
}

TEST_F(ServerTest, EventsNeedTheToken) {
  auto cl = client();
  auto res = cl.Get("/api/events?token=nope");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(server->events().subscribers(), 0u);
}

TEST(EventHubTest, QueueIsBoundedOnlyWhileNoPageIsConnected) {
  EventHub hub(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hub.push("call" + std::to_string(i)));
  std::string error;
  EXPECT_FALSE(hub.push("overflow", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(hub.queued(), 3u);

  uint64_t cursor = hub.subscribe(std::nullopt);
  bool closed = false;
  auto batch = hub.wait_from(cursor, std::chrono::milliseconds(0), &closed);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.front().call, "call0");
  // With a page connected, old calls make room.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(hub.push("live" + std::to_string(i)));
  batch = hub.wait_from(cursor, std::chrono::milliseconds(0), &closed);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.back().call, "live9");
  hub.unsubscribe();
  // The page left: what it received is not queued again for the next one.
  EXPECT_EQ(hub.queued(), 0u);
  EXPECT_TRUE(hub.push("after"));
  cursor = hub.subscribe(std::nullopt);
  batch = hub.wait_from(cursor, std::chrono::milliseconds(0), &closed);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].call, "after");
  // A call is one line: a line break would end its data line and forge the next.
  for (const char* broken : {"a\nb", "a\rdata: {}"}) {
    error.clear();
    EXPECT_FALSE(hub.push(broken, &error)) << broken;
    EXPECT_FALSE(error.empty());
  }
  hub.close();
  EXPECT_FALSE(hub.push("closed"));
  hub.wait_from(cursor, std::chrono::milliseconds(1000), &closed);
  EXPECT_TRUE(closed);
}

TEST(PageTokenTest, TokensAreLongAndFresh) {
  const std::string a = make_page_token(), b = make_page_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The headless backend: address file, choosers answered by the page, close ends run().
class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp.path() / "UI" / "index.html", "<!doctype html>");
    runtime = tmp.path() / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // Where the user's private files go: the runtime folder on Linux, the local application
    // data on Windows.
    env.set("XDG_RUNTIME_DIR", runtime.string());
    env.set("LOCALAPPDATA", runtime.string());
  }

  WindowSettings settings() {
    WindowSettings s;
    s.title = "QORVA Security";
    s.page_path = (tmp.path() / "UI" / "index.html").string();
    return s;
  }

  TempDir tmp;
  fs::path runtime;
  testing::ScopedEnv env;
  testing::LogCapture log;
};

TEST_F(HeadlessTest, RunWritesAPrivateAddressFileAndNeverLogsTheToken) {
  HeadlessHost host;
  auto window = host.create_window(settings());
  ASSERT_EQ(host.windows().size(), 1u);
  std::thread loop([&] { host.run(); });
  const std::string prefix_line = "[系统] 页面地址文件: ";
  ASSERT_TRUE(eventually([&] { return !log.starting_with(prefix_line).empty(); },
                         std::chrono::milliseconds(2500), std::chrono::milliseconds(5)));
  const std::string file = log.starting_with(prefix_line).back().substr(prefix_line.size());
  EXPECT_TRUE(fs::equivalent(fs::path(file).parent_path(), runtime)) << file;
  EXPECT_EQ(testing::why_not_owner_only(file), "");
  std::string address;
  std::getline(std::ifstream(file), address);
  EXPECT_EQ(address, host.page_address());
  const std::string prefix =
      "http://127.0.0.1:" + std::to_string(host.port()) + "/index.html#token=";
  ASSERT_EQ(address.rfind(prefix, 0), 0u);
  const std::string token = address.substr(prefix.size());
  EXPECT_EQ(token.size(), 64u);
  // The page's own folder is served, as the system writes the page's path.
  httplib::Client c("127.0.0.1", host.port());
  auto page = c.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<!doctype html>");

  window->destroy();
  loop.join();
  EXPECT_TRUE(host.windows().empty());
  EXPECT_FALSE(fs::exists(file));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
}

TEST_F(HeadlessTest, ChoosersAskThePageAndTakeItsAnswer) {
  HeadlessHost host;
  auto window = host.create_window(settings());
  std::string token = host.page_address().substr(host.page_address().find("#token=") + 7);
  std::string last = "0";
  for (const std::string answer : {"/home/user/文件夹", ""}) {
    auto chosen =
        std::async(std::launch::async, [&] { return host.choose_folder("选择要扫描的文件夹"); });
    // As a page that loads again: the stream it replaced may still hold the call.
    auto events = read_events(host.port(), token + "&last=" + last, 1);
    ASSERT_EQ(events.size(), 1u);
    last = events[0].first;
    const std::string& call = events[0].second;
    ASSERT_EQ(testing::call_function(call), "askPath");
    const json args = testing::call_args(call);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], "folder");
    EXPECT_EQ(args[2], "选择要扫描的文件夹");
    httplib::Client c("127.0.0.1", host.port());
    auto res = c.Post("/api/window_answer_path", {{"X-Qorva-Token", token}},
                      json::array({args[0], answer}).dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"ok":true})");
    EXPECT_EQ(chosen.get(), answer);
    // An answer counts once.
    res = c.Post("/api/window_answer_path", {{"X-Qorva-Token", token}},
                 json::array({args[0], "/etc"}).dump(), "application/json");
    EXPECT_EQ(res->body, R"({"ok":false,"reason":"not_asked"})");
  }
  // The window going away releases a waiting chooser with empty text.
  auto chosen =
      std::async(std::launch::async, [&] { return host.choose_file("选择要检测的文件"); });
  read_events(host.port(), token + "&last=" + last, 1);
  window->destroy();
  EXPECT_EQ(chosen.get(), "");
  EXPECT_THROW(host.choose_folder("x"), std::runtime_error);
}

}  // namespace
}  // namespace qorva
