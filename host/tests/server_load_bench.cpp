// How the page server holds up against local programs without the token: its memory under
// compressed bodies, and the time it takes to serve the page and a command while slow peers and
// open event streams hold connections; and what a quiet request costs. Each scenario runs a
// server of its own in a child process, so that the memory figures are the server's alone.
//
//   window_server_load_bench
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"
#include "host/page_server.h"
#include "support/hostile_peers.h"

namespace qorva {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::Peer;
using testing::proc_status;

constexpr auto NOT_SERVED = 5s;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A page server in a forked child; it stops when its pipe closes.
class ServerChild {
 public:
  explicit ServerChild(const std::string& folder) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      PageServer server(folder, 64);
      server.add_command("echo",
                         [](const nlohmann::json& args) { return nlohmann::ordered_json(args); });
      server.start();
      const std::string line = std::to_string(server.port()) + " " + server.token() + "\n";
      if (::write(up[1], line.data(), line.size()) < 0) ::_exit(1);
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
      server.stop();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child_ = down[1];
    std::string line;
    char c;
    while (::read(up[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(up[0]);
    const size_t space = line.find(' ');
    if (space == std::string::npos) throw std::runtime_error("the server did not start");
    port_ = std::stoi(line.substr(0, space));
    token_ = line.substr(space + 1);
  }

  ~ServerChild() {
    ::close(to_child_);
    const auto end = Clock::now() + 30s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        std::fprintf(stderr, "server child %d did not stop; ending it\n", pid_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int port_ = 0;
  std::string token_;
};

// Milliseconds to get an answer, or -1 when none came within NOT_SERVED.
double timed(const std::function<httplib::Result(httplib::Client&)>& call, int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(NOT_SERVED);
  c.set_read_timeout(NOT_SERVED);
  const auto t = Clock::now();
  auto res = call(c);
  return res && res->status == 200 ? ms_since(t) : -1;
}

double page(const ServerChild& s) {
  return timed([](httplib::Client& c) { return c.Get("/index.html"); }, s.port());
}

double echo(const ServerChild& s) {
  return timed(
      [&](httplib::Client& c) {
        return c.Post("/api/echo", {{"X-Qorva-Token", s.token()}}, "[1]", "application/json");
      },
      s.port());
}

std::string figure(double ms) {
  char buf[64];
  if (ms < 0) {
    std::snprintf(buf, sizeof buf, "not served in %llds",
                  static_cast<long long>(NOT_SERVED.count()));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f ms", ms);
  }
  return buf;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

void row(const std::string& what, const std::string& value) {
  std::printf("| %-58s | %s |\n", what.c_str(), value.c_str());
  std::fflush(stdout);
}

std::string kib(long k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(k) / 1024);
  return buf;
}

void quiet(const std::string& folder) {
  ServerChild s(folder);
  std::this_thread::sleep_for(100ms);
  row("quiet: resident memory", kib(proc_status(s.pid(), "VmRSS")));
  std::vector<double> pages, echoes;
  for (int i = 0; i < 300; ++i) pages.push_back(page(s));
  for (int i = 0; i < 300; ++i) echoes.push_back(echo(s));
  row("quiet: index.html, new connection each, median of 300", figure(median(pages)));
  row("quiet: command, new connection each, median of 300", figure(median(echoes)));
  httplib::Client c("127.0.0.1", s.port());
  c.set_keep_alive(true);
  std::vector<double> kept;
  for (int i = 0; i < 2000; ++i) {
    const auto t = Clock::now();
    kept.push_back(c.Get("/index.html") ? ms_since(t) : -1);
  }
  row("quiet: index.html, kept-alive connection, median of 2000", figure(median(kept)));
  row("quiet: threads", std::to_string(proc_status(s.pid(), "Threads")));
}

void compressed(const std::string& folder, const std::string& bomb, int parallel) {
  ServerChild s(folder);
  std::this_thread::sleep_for(100ms);
  const long before = proc_status(s.pid(), "VmHWM");
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  const auto t = Clock::now();
  for (int i = 0; i < parallel; ++i) {
    senders.emplace_back([&] {
      Peer peer(s.port());
      peer.send("POST /api/echo HTTP/1.1\r\nHost: " + s.host() +
                "\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                "Content-Length: " +
                std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
      if (peer.status(60s) == 403) ++refused;
    });
  }
  for (auto& th : senders) th.join();
  const double took = ms_since(t);
  const std::string what = "gzip " + std::to_string(bomb.size() / 1024) +
                           " KiB (400 MiB inflated) without the token, x" +
                           std::to_string(parallel);
  row(what + ": peak memory growth", kib(proc_status(s.pid(), "VmHWM") - before));
  row(what + ": all refused after", figure(took) + " (" + std::to_string(refused) + " x 403)");
}

struct Attack {
  const char* what;
  size_t slow;     // peers trickling a request head, a byte every 2 s
  size_t streams;  // open event streams that never read
};

void under_attack(const std::string& folder, const Attack& a) {
  ServerChild s(folder);
  auto slow = std::make_unique<testing::Tricklers>(
      s.port(), a.slow, "GET /index.html HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Slow: ", 2s);
  std::vector<std::unique_ptr<Peer>> streams;
  for (size_t i = 0; i < a.streams; ++i) {
    streams.push_back(std::make_unique<Peer>(s.port()));
    streams.back()->send("GET /api/events?token=" + s.token() + " HTTP/1.1\r\nHost: " + s.host() +
                         "\r\n\r\n");
  }
  std::this_thread::sleep_for(300ms);
  std::vector<double> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(page(s));
  const double command = echo(s);
  const std::string what = a.what;
  std::string list;
  for (double p : pages) list += (list.empty() ? "" : ", ") + figure(p);
  row(what + ": index.html, 3 tries", list);
  row(what + ": command", figure(command));
  row(what + ": server threads, resident memory",
      std::to_string(proc_status(s.pid(), "Threads")) + ", " + kib(proc_status(s.pid(), "VmRSS")));
  streams.clear();
  slow.reset();
}

}  // namespace
}  // namespace qorva

int main() {
  using namespace qorva;
  testing::TempFolder tmp("qorva-bench");
  const std::string folder = (tmp.path() / "UI").string();
  testing::write_file(tmp.path() / "UI" / "index.html",
                      "<!doctype html><title>page</title>" + std::string(4000, ' '));
  const std::string bomb = testing::gzip("[", size_t(400) << 20);

  row("scenario", "figure");
  std::printf("|---|---|\n");
  quiet(folder);
  compressed(folder, bomb, 1);
  compressed(folder, bomb, 4);
  for (const Attack& a :
       {Attack{"40 slow peers", 40, 0}, Attack{"40 event streams", 0, 40},
        Attack{"40 slow peers and 40 event streams", 40, 40}, Attack{"200 slow peers", 200, 0}}) {
    under_attack(folder, a);
  }
  return 0;
}
