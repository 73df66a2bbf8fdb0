// The page's get_state while a local program floods the console with half-sent connections that
// never show the token: how many calls fail and how long they take, without the flood and with
// 100 and 1,000 connections that a thread of this program keeps open (the page server tests'
// flood), replacing the oldest as fast as it can. The page's calls go both over one kept-alive
// connection (what a browser does between calls close together) and over a new connection each
// (after an idle spell). Each console given is one headless console for all its scenarios; a second
// one (today's build of another branch, say) is the peer of the first, and the ratios say how the
// first fares. With
// --wine the consoles are QORVA.exe, run under Wine through the Windows test child.
//   bench_console_flood [--calls N] [--wine WINE_RUN TEST_CHILD] QORVA INSTALL_ROOT
//                       [QORVA INSTALL_ROOT]...
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/scan/programs.h"
#include "host/tests/support/hostile_peers.h"

namespace qorva::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto CALL_LIMIT = 5s;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// How a console is started: a Linux program as it is, or QORVA.exe under Wine through the
// Windows test child, which hands it profile folders of the bench's own (Wine would give it the
// prefix's).
struct Runner {
  std::string wine_run;    // scripts/wine-run; empty: a Linux console
  std::string test_child;  // qorva-test-child.exe
};

// A Linux path as a Windows program under Wine sees it (drive Z:), and back.
std::string on_wine(const std::string& path) {
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}
std::string from_wine(std::string path) {
  if (path.rfind("Z:", 0) != 0) return path;
  path.erase(0, 2);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// A headless console of its own (its runtime folder, no session bus, no display, an active
// defense that may act on nothing), read from the address file it names in its log.
class Console {
 public:
  Console(const std::string& program, const std::string& install, const fs::path& work,
          const Runner& runner) {
    fs::create_directories(work / "runtime");
    fs::permissions(work / "runtime", fs::perms::owner_all);
    fs::create_directories(work / "profile");
    log_ = work / "console.log";
    const bool wine = !runner.wine_run.empty();
    auto shown = [&](const fs::path& p) { return wine ? on_wine(p.string()) : p.string(); };
    Launch launch;
    if (wine) {
      launch.argv = {runner.wine_run,
                     runner.test_child,
                     "run",
                     "USERPROFILE=" + shown(work / "profile"),
                     "LOCALAPPDATA=" + shown(work / "runtime"),
                     "--",
                     shown(program)};
    } else {
      launch.argv = {program};
    }
    launch.env = {{"QORVA_WINDOW", "headless"},
                  {"QORVA_INSTALL_ROOT", shown(install)},
                  {"USERPROFILE", (work / "profile").string()},
                  {"XDG_RUNTIME_DIR", (work / "runtime").string()},
                  {"XDG_CONFIG_HOME", (work / "config").string()},
                  {"QORVA_PROCESS_SCOPE", "none"},
                  {"QORVA_WATCH_SCOPE", "none"},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work / "no-bus").string()},
                  {"DISPLAY", std::nullopt},
                  {"WAYLAND_DISPLAY", std::nullopt}};
    launch.out = launch.err = log_.string();
    pid_ = start_program(launch);
    static const std::regex LINE("\\[系统\\] 页面地址文件: ([^\r\n]+)");
    static const std::regex ADDRESS(R"(http://127\.0\.0\.1:(\d+)/index\.html#token=(\S+))");
    const auto end = Clock::now() + (wine ? 120s : 30s);
    while (Clock::now() < end) {
      const std::string text = output_of(log_);
      std::smatch line, m;
      const std::string address =
          std::regex_search(text, line, LINE) ? output_of(from_wine(line[1])) : "";
      if (std::regex_search(address, m, ADDRESS)) {
        port_ = std::stoi(m[1]);
        token_ = m[2];
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the console wrote no page address; its log: " + output_of(log_));
  }
  ~Console() {
    httplib::Client c("127.0.0.1", port_);
    c.Post("/api/close", {{"X-Qorva-Token", token_}}, "[]", "application/json");
    if (!wait_for_exit(pid_, 10s)) stop_program(pid_, 5s);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

struct Figures {
  int calls = 0;
  int failed = 0;
  double p50 = -1, p99 = -1, max = -1;
};

double at(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The page's get_state, `calls` times, 10 ms apart; a call that gets no 200 within
// CALL_LIMIT fails (and counts as CALL_LIMIT in the latencies).
Figures page_calls(const Console& console, int calls, bool kept_alive) {
  httplib::Headers headers = {{"X-Qorva-Token", console.token()},
                              {"Origin", "http://127.0.0.1:" + std::to_string(console.port())}};
  std::optional<httplib::Client> kept;
  auto client = [&]() -> httplib::Client& {
    if (!kept || !kept_alive) {
      kept.emplace("127.0.0.1", console.port());
      kept->set_keep_alive(kept_alive);
      kept->set_tcp_nodelay(true);  // as a browser does
      kept->set_connection_timeout(CALL_LIMIT);
      kept->set_read_timeout(CALL_LIMIT);
      kept->set_write_timeout(CALL_LIMIT);
    }
    return *kept;
  };
  Figures f;
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto t = Clock::now();
    auto res = client().Post("/api/get_state", headers, "[]", "application/json");
    const bool ok = res && res->status == 200 &&
                    !nlohmann::json::parse(res->body, nullptr, false).is_discarded();
    ++f.calls;
    if (!ok) {
      ++f.failed;
      kept.reset();  // a browser opens a new connection after a failed one
    }
    ms.push_back(ok ? ms_since(t) : std::chrono::duration<double, std::milli>(CALL_LIMIT).count());
    std::this_thread::sleep_for(10ms);
  }
  f.p50 = at(ms, 0.5);
  f.p99 = at(ms, 0.99);
  f.max = at(ms, 1.0);
  return f;
}

struct Scenario {
  std::string what;
  size_t flood;  // half-sent connections kept open; 0: none
  bool kept_alive;
};

struct Result {
  Figures figures;
  double rate = 0;  // connections per second the flooder opened
};

std::vector<Result> measure(const std::string& program, const std::string& install,
                            const fs::path& work, const Runner& runner,
                            const std::vector<Scenario>& scenarios, int calls) {
  Console console(program, install, work, runner);
  // The engines load behind the window: the first calls wait for nothing then.
  page_calls(console, 20, true);
  std::vector<Result> out;
  for (const Scenario& s : scenarios) {
    Result r;
    std::optional<testing::Flood> flood;
    if (s.flood) {
      flood.emplace(console.port(), s.flood,
                    "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(console.port()) + "\r\nX-Flood: ");
      std::this_thread::sleep_for(500ms);
    }
    r.figures = page_calls(console, calls, s.kept_alive);
    if (flood) {
      flood->stop();
      r.rate = static_cast<double>(flood->opened()) / flood->seconds();
    }
    out.push_back(r);
    std::this_thread::sleep_for(500ms);
  }
  return out;
}

std::string ms_text(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", ms);
  return buf;
}

}  // namespace
}  // namespace qorva::bench

int main(int argc, char** argv) {
  using namespace qorva::bench;
  static const char* USAGE =
      "usage: bench_console_flood [--calls N] [--wine WINE_RUN TEST_CHILD] QORVA INSTALL_ROOT...\n";
  int calls = 300;
  Runner runner;
  std::vector<std::pair<std::string, std::string>> consoles;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--calls" && i + 1 < argc) {
      calls = std::atoi(argv[++i]);
    } else if (a == "--wine" && i + 2 < argc) {
      runner.wine_run = argv[++i];
      runner.test_child = argv[++i];
    } else if (i + 1 < argc) {
      consoles.emplace_back(a, argv[++i]);
    } else {
      std::fprintf(stderr, "%s", USAGE);
      return 2;
    }
  }
  if (consoles.empty() || calls <= 0) {
    std::fprintf(stderr, "%s", USAGE);
    return 2;
  }
  const std::vector<Scenario> scenarios = {
      {"quiet, kept-alive", 0, true},
      {"quiet, new connection each", 0, false},
      {"100 half-sent, kept-alive", 100, true},
      {"100 half-sent, new connection each", 100, false},
      {"1,000 half-sent, kept-alive", 1000, true},
      {"1,000 half-sent, new connection each", 1000, false},
  };
  // A thousand peers and the page's own: more descriptors than a shell gives by default.
  struct rlimit files {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::string templ = (fs::temp_directory_path() / "qorva-flood-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path work = templ;
  std::vector<std::vector<Result>> all;
  try {
    for (size_t i = 0; i < consoles.size(); ++i) {
      all.push_back(measure(consoles[i].first, consoles[i].second,
                            work / ("console" + std::to_string(i)), runner, scenarios, calls));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);

  std::printf("get_state from the page, %d calls per scenario, 10 ms apart\n\n", calls);
  for (size_t c = 0; c < consoles.size(); ++c) {
    std::printf("%s:\n\n", consoles[c].first.c_str());
    std::printf(
        "| scenario | flood connections/s | failed | p50 ms | p99 ms | max ms | p99 / quiet p99 "
        "|\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (size_t s = 0; s < scenarios.size(); ++s) {
      const Figures& f = all[c][s].figures;
      const Figures& quiet = all[c][scenarios[s].kept_alive ? 0 : 1].figures;
      std::printf(
          "| %s | %s | %d of %d | %s | %s | %s | %.1f |\n", scenarios[s].what.c_str(),
          scenarios[s].flood ? std::to_string(static_cast<long>(all[c][s].rate)).c_str() : "-",
          f.failed, f.calls, ms_text(f.p50).c_str(), ms_text(f.p99).c_str(), ms_text(f.max).c_str(),
          f.p99 / quiet.p99);
    }
    std::printf("\n");
  }
  for (size_t c = 1; c < consoles.size(); ++c) {
    std::printf("%s against %s (failed, p99 ratio):\n\n", consoles[0].first.c_str(),
                consoles[c].first.c_str());
    for (size_t s = 0; s < scenarios.size(); ++s) {
      const Figures& a = all[0][s].figures;
      const Figures& b = all[c][s].figures;
      std::printf("- %s: %d against %d failed; p99 %.3f\n", scenarios[s].what.c_str(), a.failed,
                  b.failed, a.p99 / b.p99);
    }
    std::printf("\n");
  }
  return 0;
}
