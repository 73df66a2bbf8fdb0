// Local programs without the token must not cost the console memory or its ability to serve the
// page: bodies are refused before they are read, and slow peers, open event streams and long
// commands never hold the connections the page needs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/page_channel.h"
#include "host/page_server.h"
#include "support/hostile_peers.h"
#include "testing/test_support.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace qorva {
namespace {

using testing::gzip;
using testing::own_peak_memory_kb;
using testing::Peer;
using testing::Tricklers;

class HostileClientTest : public ::testing::Test {
 protected:
  virtual ConnectionLimits limits() const { return {}; }

  void SetUp() override {
    testing::write_file(tmp.path() / "UI" / "index.html", "<!doctype html><title>page</title>");
    server = std::make_unique<PageServer>((tmp.path() / "UI").string(), 64, limits());
    server->add_command("echo", [this](const json& args) {
      ++runs;
      return nlohmann::ordered_json(args);
    });
    // A command that waits for another, as a chooser waits for the page's answer.
    server->add_command("hold", [this](const json&) {
      std::unique_lock lock(mutex);
      ++holding;
      changed.notify_all();
      return nlohmann::ordered_json(changed.wait_for(lock, 10s, [&] { return released; }));
    });
    server->add_command("release", [this](const json&) {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
      return nlohmann::ordered_json(true);
    });
    server->start();
    host = "127.0.0.1:" + std::to_string(server->port());
    // The library builds a table on the first request it parses, unseen by a thread
    // sanitizer; one request before the parallel ones keeps such runs quiet.
    ASSERT_TRUE(get_page());
  }

  void TearDown() override {
    release();
    server->stop();
  }

  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }

  std::string request(const std::string& method, const std::string& target,
                      const std::string& headers, const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n" + body;
  }

  std::string token_header() { return "X-Qorva-Token: " + server->token() + "\r\n"; }

  std::unique_ptr<Peer> open_stream() {
    auto peer = std::make_unique<Peer>(server->port());
    peer->send(request("GET", "/api/events?token=" + server->token(), ""));
    EXPECT_EQ(peer->status(3s), 200);
    return peer;
  }

  httplib::Result get_page() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    return c.Get("/index.html");
  }

  httplib::Result command(const std::string& name, std::chrono::seconds wait = 5s) {
    httplib::Client c("127.0.0.1", server->port());
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(wait);
    return c.Post(("/api/" + name).c_str(), {{"X-Qorva-Token", server->token()}}, "[]",
                  "application/json");
  }

  testing::TempFolder tmp;
  std::unique_ptr<PageServer> server;
  std::string host;
  std::atomic<int> runs{0};
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool released = false;
};

TEST_F(HostileClientTest, BodiesAreRefusedBeforeTheyAreRead) {
  const std::string small_gzip = gzip("[1]");
  struct Case {
    const char* what;
    std::string bytes;  // sent whole; a declared body beyond them is never sent
    int status;         // 0: the connection ends without an answer
  };
  const std::vector<Case> cases = {
      {"no token, gzip",
       request("POST", "/api/echo",
               "Content-Encoding: gzip\r\n"
               "Content-Length: 400000\r\n"),
       403},
      {"no token, plain", request("POST", "/api/echo", "Content-Length: 100000\r\n"), 403},
      {"no token, chunked", request("POST", "/api/echo", "Transfer-Encoding: chunked\r\n"), 403},
      {"no token, unknown path", request("POST", "/api/nothing_here", "Content-Length: 9000\r\n"),
       403},
      {"gzip",
       request("POST", "/api/echo",
               token_header() + "Content-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(small_gzip.size()) + "\r\n",
               small_gzip),
       415},
      {"chunked",
       request("POST", "/api/echo", token_header() + "Transfer-Encoding: chunked\r\n",
               "3\r\n[1]\r\n0\r\n\r\n"),
       411},
      {"no length", request("POST", "/api/echo", token_header()), 411},
      {"over the limit",
       request("POST", "/api/echo", token_header() + "Content-Length: 2000000\r\n"), 413},
      {"other method", request("PUT", "/api/echo", token_header() + "Content-Length: 100\r\n"),
       405},
      {"page request with a body", request("GET", "/index.html", "Content-Length: 100000\r\n"),
       400},
      {"endless request line", "GET /" + std::string(1 << 20, 'a'), 0},
      {"endless headers", "GET / HTTP/1.1\r\n" + std::string(1 << 20, 'a'), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(server->port());
    peer.send(c.bytes);
    EXPECT_EQ(peer.status(3s), c.status);
    // The rest of such a request is never taken as a next one.
    EXPECT_TRUE(peer.ends_within(3s));
  }
  EXPECT_EQ(runs, 0);

  // What is allowed still runs, identity coding included.
  Peer peer(server->port());
  peer.send(request("POST", "/api/echo",
                    token_header() + "Content-Encoding: identity\r\nContent-Length: 3\r\n", "[1]"));
  EXPECT_EQ(peer.status(3s), 200);
  EXPECT_EQ(runs, 1);
}

TEST_F(HostileClientTest, ACompressedBodyWithoutTheTokenIsNeverInflated) {
  // 64 MiB once inflated, about 64 KiB on the wire; four at once.
  const std::string bomb = gzip("[", 64 << 20);
  const long before = own_peak_memory_kb();
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      Peer peer(server->port());
      peer.send(request("POST", "/api/echo",
                        "Content-Type: application/json\r\nContent-Encoding: gzip\r\n"
                        "Content-Length: " +
                            std::to_string(bomb.size()) + "\r\n",
                        bomb));
      if (peer.status(10s) == 403) ++refused;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(runs, 0);
  EXPECT_LT(own_peak_memory_kb() - before, 32 * 1024) << "KiB more at the peak";
}

TEST_F(HostileClientTest, ThePageStaysServedWhileSlowPeersAndOpenStreamsHoldConnections) {
  Tricklers slow(server->port(), 40, "GET /index.html HTTP/1.1\r\nX-Slow: ");
  std::vector<std::unique_ptr<Peer>> streams;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<Peer>(server->port()));
    streams.back()->send(request("GET", "/api/events?token=" + server->token(), ""));
  }
  std::this_thread::sleep_for(200ms);  // all of them reached the server

  auto page = get_page();
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  auto echo = command("echo");
  ASSERT_TRUE(echo) << httplib::to_string(echo.error());
  EXPECT_EQ(echo->status, 200);

  // The page's own stream, the newest, gets what the console sends.
  auto mine = open_stream();
  ASSERT_TRUE(server->events().push(page_call_json(PageFunction::scan_done, {1})));
  EXPECT_TRUE(mine->receives(R"({"fn":"scanDone","args":[1]})", 3s));
}

TEST_F(HostileClientTest, AFloodOfHalfSentConnectionsNeverPushesOutThePagesRequests) {
  // A few hundred connections that never finish their request, replaced as fast as a thread
  // of this test can, while the page asks over a kept-alive connection and over new ones.
  testing::Flood flood(server->port(), 300, "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\nX-");
  ASSERT_TRUE(testing::eventually([&] { return flood.opened() > 1000; }));
  httplib::Client kept("127.0.0.1", server->port());
  kept.set_keep_alive(true);
  kept.set_connection_timeout(5, 0);
  kept.set_read_timeout(5, 0);
  const std::string echo = request("POST", "/api/echo",
                                   token_header() +
                                       "Content-Type: application/json\r\n"
                                       "Content-Length: 2\r\nConnection: close\r\n",
                                   "[]");
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    // A new connection sends its request at once, as the page's do: a silent one cannot be told
    // from the flood's and may go (a test thread put aside for a few milliseconds between its
    // connect and its send under load was). Nothing newer comes between the two; the flood goes
    // on while the request is read and answered.
    flood.hold();
    Peer fresh(server->port());
    const bool sent = fresh.send(echo);
    flood.go_on();
    auto again =
        kept.Post("/api/echo", {{"X-Qorva-Token", server->token()}}, "[]", "application/json");
    failed += (sent && fresh.status(5s) == 200 ? 0 : 1) + (again && again->status == 200 ? 0 : 1);
  }
  const long opened = flood.opened();
  flood.stop();
  EXPECT_EQ(failed, 0) << "of 80 calls, with " << opened << " connections opened meanwhile";
  EXPECT_EQ(runs, 80);
}

TEST_F(HostileClientTest, ALongCommandDoesNotStarveTheOthers) {
  std::vector<std::thread> holders;
  for (int i = 0; i < 40; ++i) holders.emplace_back([&] { command("hold", 15s); });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return holding == 40; })) << holding;
  }
  auto res = command("release");
  EXPECT_TRUE(res) << httplib::to_string(res.error());
  auto page = get_page();
  EXPECT_TRUE(page) << httplib::to_string(page.error());
  release();
  for (auto& t : holders) t.join();
}

// Small limits, so that deadlines and caps show within a test's time.
class ShortDeadlineTest : public HostileClientTest {
 protected:
  ConnectionLimits limits() const override {
    ConnectionLimits l;
    l.request_time = 500ms;
    return l;
  }
};

class SmallCapsTest : public HostileClientTest {
 protected:
  ConnectionLimits limits() const override {
    ConnectionLimits l;
    l.open_requests = 4;
    l.event_streams = 2;
    return l;
  }
};

TEST_F(ShortDeadlineTest, RequestsThatNeverEndAreCutAtTheDeadlineButCommandsAreNot) {
  auto holding = std::async(std::launch::async, [&] { return command("hold", 10s); });
  struct Case {
    const char* what;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"silent", ""},
      {"trickled head", "GET /index.html HTTP/1.1\r\nX-Slow: "},
      {"trickled body", request("POST", "/api/echo", token_header() + "Content-Length: 1000\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tricklers slow(server->port(), 1, c.start, 100ms);
    EXPECT_TRUE(slow[0].ends_within(3s));
  }
  // The command has run longer than any request may take, and still answers.
  release();
  auto held = holding.get();
  ASSERT_TRUE(held) << httplib::to_string(held.error());
  EXPECT_EQ(held->body, "true");
  EXPECT_EQ(runs, 0);
}

TEST_F(SmallCapsTest, ANewConnectionPushesOutTheOldestOfItsKind) {
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Peer>(server->port()));
    idle.back()->send("GET /index.html HTTP/1.1\r\n");
    std::this_thread::sleep_for(20ms);
  }
  auto ended = [&] {
    size_t n = 0;
    for (auto& p : idle) n += p->ends_within(0ms) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(testing::eventually([&] { return ended() == 6; }, 3s)) << ended();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended(), 6u);
  EXPECT_FALSE(idle.back()->ends_within(0ms));
  auto page = get_page();
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);

  // A reload opens its stream before the old one ends; a third pushes out the first.
  auto first = open_stream();
  auto second = open_stream();
  auto third = open_stream();
  EXPECT_TRUE(first->ends_within(3s));
  EXPECT_FALSE(second->ends_within(300ms));
  ASSERT_TRUE(server->events().push(page_call_json(PageFunction::scan_done, {2})));
  EXPECT_TRUE(third->receives(R"({"fn":"scanDone","args":[2]})", 3s));
}

TEST_F(SmallCapsTest, OnlyAConnectionThatShowedTheTokenPushesOutAnotherThatDid) {
  auto echo = [&](const std::string& body) {
    return request("POST", "/api/echo",
                   token_header() + "Content-Length: " + std::to_string(body.size()) + "\r\n",
                   body);
  };
  std::vector<std::unique_ptr<Peer>> pages;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(std::make_unique<Peer>(server->port()));
    ASSERT_TRUE(pages.back()->send(echo("[" + std::to_string(i) + "]")));
    ASSERT_TRUE(pages.back()->receives("[" + std::to_string(i) + "]", 3s));
  }
  // Ten peers without the token, more than their cap: they push out their own kind only.
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Peer>(server->port()));
    idle.back()->send("GET /index.html HTTP/1.1\r\n");
  }
  EXPECT_TRUE(testing::eventually(
      [&] {
        size_t n = 0;
        for (auto& p : idle) n += p->ends_within(0ms) ? 1 : 0;
        return n == 6;
      },
      3s));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pages[i]->send(echo("[" + std::to_string(10 + i) + "]")));
    EXPECT_TRUE(pages[i]->receives("[" + std::to_string(10 + i) + "]", 3s));
  }
}

}  // namespace
}  // namespace qorva
