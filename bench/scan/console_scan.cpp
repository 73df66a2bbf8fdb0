/*
 * Runs the console as a child process and times its scans over a local HTTP bridge. The
 * constructor launches it, finds the bridge's port and token by way of a log line and an address
 * file, and polls get_state until the engines report ready. A scan opens an events stream before
 * it posts start_scan, and a reader thread stamps the times under the stream's lock. finish() has
 * to collect results and peak memory while the console is alive; then it closes the console and
 * reads the counts from the log. Once an error is set, later scans are refused.
 */
#include "bench/scan/console_scan.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "bench/scan/programs.h"

namespace qorva::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Reads the VmHWM line of /proc/PID/status; stol skips the blanks before the number and stops at
// the unit. The process must not be reaped yet, or the file is gone and the answer is -1.
long peak_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The console as a child: closed over its bridge at the end, or stopped when it will not go.
class ConsoleProcess {
 public:
  explicit ConsoleProcess(pid_t pid) : pid_(pid) {}
  ~ConsoleProcess() {
    if (!reaped_) stop_program(pid_, std::chrono::seconds(5));
  }
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool ended() {
    // A zero limit makes this a single poll. The result is kept because a reaped pid may be given
    // to another process and must not be waited for or signalled again.
    if (!reaped_) reaped_ = wait_for_exit(pid_, std::chrono::milliseconds(0));
    return reaped_;
  }
  void wait_then_stop(std::chrono::milliseconds limit) {
    if (!reaped_ && !wait_for_exit(pid_, limit)) stop_program(pid_, std::chrono::seconds(5));
    // Holds on both paths: either the wait reaped the child or stop_program did, so the destructor
    // leaves the pid alone.
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

class BridgeClient {
 public:
  BridgeClient(int port, std::string token) : client_("127.0.0.1", port), token_(std::move(token)) {
    client_.set_read_timeout(30, 0);
  }
  // The command's JSON answer; absent with the HTTP status (0: no answer) on failure.
  std::optional<json> call(const std::string& command, const json& args, int* status = nullptr) {
    auto res = client_.Post(("/api/" + command).c_str(), {{"X-Qorva-Token", token_}}, args.dump(),
                            "application/json");
    // Set before the body is parsed, so a caller can see 200 here and still get no answer when the
    // body is not JSON.
    if (status) *status = res ? res->status : 0;
    if (!res || res->status != 200) return std::nullopt;
    // With exceptions off, a malformed body comes back as a discarded value instead of throwing.
    json answer = json::parse(res->body, nullptr, false);
    if (answer.is_discarded()) return std::nullopt;
    return answer;
  }

 private:
  httplib::Client client_;
  std::string token_;
};

// Follows the keys down nested objects: {"scan": {"is_scanning": true}} with "scan", "is_scanning"
// gives true. A missing key, a non-object on the way or a last value that is not a boolean gives
// false, so an incomplete state reads as "not yet".
bool path_true(const json& j, std::initializer_list<const char*> keys) {
  const json* at = &j;
  for (const char* k : keys) {
    if (!at->is_object() || !at->contains(k)) return false;
    at = &(*at)[k];
  }
  return at->is_boolean() && at->get<bool>();
}

template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last try after the limit, so a condition that came true during the final sleep still
  // counts, and done() runs at least once.
  return done();
}

// One events stream: what came in, and when the scan started by this round ended.
struct EventStream {
  std::mutex lock;
  std::condition_variable changed;
  std::string text;
  size_t cleared_at = std::string::npos;  // this round's clearScan()
  int progress_calls = 0;                 // this round's setScanProgress calls
  bool hello = false, done = false, ended = false;
  Clock::time_point progress_at, done_at;  // the second progress call: the collection ended
};

size_t count_of(const std::string& text, const std::string& what, size_t from) {
  size_t n = 0;
  for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

struct ScanTimes {
  double collected = -1;  // start_scan to the progress call after the collection
  double done = -1;       // start_scan to scanDone; negative: failed (error set)
};

ScanTimes timed_scan(int port, const std::string& token, BridgeClient& bridge,
                     std::chrono::seconds limit, std::string& error) {
  // The stream state and the client are declared before the reader thread, so they are destroyed
  // after it has been joined.
  EventStream s;
  httplib::Client events("127.0.0.1", port);
  // Longer than the scan's own limit (600 s gives 660 s), so a quiet stream is not cut off before
  // the wait below gives up.
  events.set_read_timeout(static_cast<time_t>(limit.count()) + 60, 0);
  std::jthread reader([&] {
    events.Get(("/api/events?token=" + token).c_str(), [&](const char* data, size_t n) {
      std::lock_guard g(s.lock);
      const auto now = Clock::now();
      // Only the new bytes are searched, with room for a name cut between two pieces.
      const size_t from = s.text.size() > 16 ? s.text.size() - 16 : 0;
      s.text.append(data, n);
      s.hello = s.hello || s.text.find("retry:", from) != std::string::npos;
      // Calls queued before this round (an earlier scanDone) come before its clearScan().
      if (s.cleared_at == std::string::npos) s.cleared_at = s.text.find("clearScan(", from);
      if (s.cleared_at != std::string::npos) {
        // Progress and done calls that stand before this round's clearScan() in the same piece
        // belong to an earlier scan and are left out.
        const size_t at = std::max(from, s.cleared_at);
        // The first progress call comes with the start, the next after the collection.
        if (s.progress_calls < 2) {
          s.progress_calls += static_cast<int>(count_of(s.text, "setScanProgress(", at));
          if (s.progress_calls >= 2) s.progress_at = now;
        }
        if (s.text.find("scanDone(", at) != std::string::npos) {
          s.done = true;
          s.done_at = now;
          // With fewer than two progress calls there is no separate end of the collection, so both
          // times become the same.
          if (s.progress_calls < 2) s.progress_at = now;
        }
      }
      s.changed.notify_all();
      // Returning false makes the client drop the stream, which ends Get() and lets the thread
      // finish.
      return !s.done;
    });
    // Reached however Get() ended, so a refused or broken stream wakes the waits instead of
    // leaving them to run out their limit.
    std::lock_guard g(s.lock);
    s.ended = true;
    s.changed.notify_all();
  });
  // Stopping the client breaks off a Get() that is still reading; otherwise the join at the end of
  // timed_scan would wait for it. The returned default has a negative done, which scan() takes as
  // failure.
  auto finish = [&](const std::string& why) {
    error = why;
    events.stop();
    return ScanTimes{};
  };
  {
    std::unique_lock g(s.lock);
    // The stream must be open before start_scan is sent, or the first calls of the scan could be
    // missed.
    if (!s.changed.wait_for(g, std::chrono::seconds(10), [&] { return s.hello || s.ended; }) ||
        !s.hello) {
      g.unlock();
      return finish("the events stream did not open");
    }
  }
  // Taken before the POST, so both times include the request itself.
  const auto start = Clock::now();
  int status = 0;
  if (!bridge.call("start_scan", json::array({"quick"}), &status)) {
    return finish(status == 404 ? "the console has no start_scan command"
                                : "start_scan failed (HTTP " + std::to_string(status) + ")");
  }
  // Declared after the reader thread and therefore released before its join; the reader needs this
  // lock to mark the stream as ended.
  std::unique_lock g(s.lock);
  if (!s.changed.wait_for(g, limit, [&] { return s.done || s.ended; }) || !s.done) {
    g.unlock();
    return finish("no scanDone within " + std::to_string(limit.count()) + " s");
  }
  auto since = [&](Clock::time_point t) {
    return std::chrono::duration<double>(t - start).count();
  };
  return {since(s.progress_at), since(s.done_at)};
}

}  // namespace

struct ConsoleSession::State {
  ConsoleScanSetup setup;
  std::unique_ptr<ConsoleProcess> process;
  // Stays null until the page address is parsed; finish() tests it for the case where the
  // constructor gave up early.
  std::unique_ptr<BridgeClient> bridge;
  int port = 0;
  std::string token;
  json last_state;
  bool finished = false;
};

ConsoleSession::ConsoleSession(const ConsoleScanSetup& setup) : state_(std::make_unique<State>()) {
  // Failures to come up are stored in scans_.error and not thrown, so finish() can still stop the
  // child; errors from the folders or the fork do throw.
  State& st = *state_;
  st.setup = setup;
  const fs::path runtime = setup.work / "console-runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path log = setup.work / "console.log";
  Launch launch;
  launch.argv = {setup.program};
  launch.env = {
      {"QORVA_WINDOW", "headless"},
      {"QORVA_INSTALL_ROOT", setup.install_root},
      {"USERPROFILE", setup.profile},
      {"XDG_RUNTIME_DIR", runtime.string()},
      // Its settings and last scan stay in the benchmark's folder.
      {"XDG_CONFIG_HOME", (setup.work / "config").string()},
      // The active defense acts only on what this benchmark started.
      {"QORVA_PROCESS_SCOPE", std::to_string(::getpid())},
      {"QORVA_WATCH_SCOPE", "none"},
      // No balloons on the user's desktop.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (setup.work / "no-bus").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
  };
  // One file for both streams, as the address line and later the completion lines are searched for
  // in it.
  launch.out = launch.err = log.string();
  st.process = std::make_unique<ConsoleProcess>(start_program(launch));

  static const std::string ADDRESS_LINE = "[系统] 页面地址文件: ";
  std::string address_file;
  wait_until(
      [&] {
        const std::string text = output_of(log);
        const size_t at = text.find(ADDRESS_LINE);
        // The line counts once its newline is there, so a path that is half written is not taken;
        // the next poll reads the log again.
        const size_t end = at == std::string::npos ? at : text.find('\n', at);
        if (end != std::string::npos) {
          address_file = text.substr(at + ADDRESS_LINE.size(), end - at - ADDRESS_LINE.size());
        }
        // Gives up at once when the console has exited, rather than polling for the full 30 s.
        return !address_file.empty() || st.process->ended();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  if (address_file.empty()) {
    scans_.error = "the console wrote no page address; its log: " + output_of(log);
    return;
  }
  // Group 1 is the port, group 2 the token, which runs to the next whitespace and so leaves out a
  // trailing newline.
  static const std::regex ADDRESS(R"(http://127\.0\.0\.1:(\d+)/index\.html#token=(\S+))");
  std::smatch m;
  const std::string address = output_of(address_file);
  if (!std::regex_search(address, m, ADDRESS)) {
    scans_.error = "unexpected page address: " + address;
    return;
  }
  st.port = std::stoi(m[1]);
  st.token = m[2];
  st.bridge = std::make_unique<BridgeClient>(st.port, st.token);

  // The loader publishes the lists and the model in the background; a scan before that would
  // skip them.
  const bool ready = wait_until(
      [&] {
        const auto state = st.bridge->call("get_state", json::array());
        // A failed call counts as not ready and is tried again 20 ms later.
        return state && path_true(*state, {"engines", "virus_db", "loaded"}) &&
               path_true(*state, {"engines", "ai_detector", "ready"});
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  if (!ready) scans_.error = "the console's engines did not load";
}

ConsoleSession::~ConsoleSession() {
  finish();
}

bool ConsoleSession::scan() {
  State& st = *state_;
  if (!scans_.error.empty() || st.finished) return false;
  const ScanTimes times = timed_scan(st.port, st.token, *st.bridge, st.setup.limit, scans_.error);
  if (times.done < 0) return false;
  // Both vectors grow together, so an index means the same scan in each; a scan without scanDone
  // adds to neither.
  scans_.seconds.push_back(times.done);
  scans_.collected_seconds.push_back(times.collected);
  // scanDone comes before the completion line and the end of the scanning state.
  const bool ended = wait_until(
      [&] {
        auto state = st.bridge->call("get_state", json::array());
        if (!state || path_true(*state, {"scan", "is_scanning"})) return false;
        // Kept from the first answer that no longer reports scanning, since finish() takes the
        // results from it.
        st.last_state = std::move(*state);
        return true;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(5));
  if (!ended) scans_.error = "the scan still ran 30 s after its scanDone";
  return ended;
}

const ConsoleScans& ConsoleSession::finish() {
  State& st = *state_;
  if (st.finished) return scans_;
  // Set first, so a second call, such as the one from the destructor, returns the same figures
  // without touching the console again.
  st.finished = true;
  const json& scan = st.last_state.is_object() && st.last_state.contains("scan")
                         ? st.last_state["scan"]
                         : json::object();
  // get_state carries the first of the results; the rest come a page at a time.
  json results = scan.is_object() && scan.contains("results") ? scan["results"] : json::array();
  // Without a usable total the results at hand count as complete and no pages are asked for.
  const size_t total = scan.is_object() && scan.contains("results_total") &&
                               scan["results_total"].is_number_unsigned()
                           ? scan["results_total"].get<size_t>()
                           : results.size();
  // The next offset is the number of results held so far: with 200 of 2500 in the state and full
  // pages, the calls start at 200, 1200 and 2200. An empty page ends the loop, since the offset
  // would not move any more.
  while (results.is_array() && results.size() < total && st.bridge) {
    auto page = st.bridge->call("get_scan_results", json::array({results.size(), 1000}));
    if (!page || !(*page)["results"].is_array() || (*page)["results"].empty()) break;
    for (auto& r : (*page)["results"]) results.push_back(std::move(r));
  }
  if (results.is_array()) {
    for (const auto& r : results) {
      if (r.is_object() && r.contains("file_path") && r["file_path"].is_string()) {
        scans_.threat_paths.push_back(r["file_path"].get<std::string>());
      }
    }
  }
  // Has to come before the close: once the process is reaped its /proc entry is gone.
  scans_.max_rss_kb = peak_rss_kb(st.process->pid());
  if (st.bridge) st.bridge->call("close", json::array());
  st.process->wait_then_stop(std::chrono::seconds(10));

  static const std::regex DONE("\\[扫描\\] 完成，扫描 (\\d+) 个文件，发现 (\\d+) 个威胁");
  // Read after the console has ended, so its last output is in the file.
  const std::string text = output_of(st.setup.work / "console.log");
  // Later matches overwrite earlier ones, which leaves the counts of the last scan; with no match
  // both stay -1.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), DONE); it != std::sregex_iterator();
       ++it) {
    scans_.scanned = std::stol((*it)[1]);
    scans_.risks = std::stol((*it)[2]);
  }
  return scans_;
}

}  // namespace qorva::bench
