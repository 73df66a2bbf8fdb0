// qorva-bench-protection latency [files]   close() of a black-listed file to its quarantine
// qorva-bench-protection burst [files]     a burst of small files, protection on against off
// qorva-bench-protection exec [runs]       exec on a marked mount against no mark (root)
// qorva-bench-protection idle [seconds]    CPU of the file and download guards, idle
//
// Every watch is limited to folders of the benchmark's own (QORVA_WATCH_SCOPE); the fanotify
// figures are taken on a tmpfs of its own in a private mount namespace.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "defense/exec_guard.h"
#include "defense/file_guard.h"
#include "engines/hash_database.h"
#include "platform/digest.h"
#include "platform/file_events.h"
#include "quarantine/quarantine_manager.h"
#include "testing/test_support.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace qorva;
using Clock = std::chrono::steady_clock;

namespace {

const std::string THREAT = "MZ" + std::string(4000, 't');

// The process's CPU time so far, every thread's.
double cpu_seconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

long max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Engines that list THREAT, and a store in `work`.
struct Setup {
  explicit Setup(const fs::path& work) {
    std::ofstream(work / "virus.json")
        << "{\"file_hashes\": [\"" << hex_upper(sha256(THREAT)) << "\"]}";
    EngineSet set;
    set.virus_db = std::make_shared<VirusDatabase>((work / "virus.json").string());
    engines.publish(std::make_shared<const EngineSet>(set));
    store.publish(std::make_shared<QuarantineManager>((work / "quarantine").string()));
    own = {(work / "quarantine").string()};
  }
  EngineHolder engines;
  QuarantineHolder store;
  std::vector<std::string> own;
};

std::unique_ptr<FileGuard> guard(Setup& s, Result<std::unique_ptr<FileWatch>> watch,
                                 const char* road, FileGuardOptions options = {}) {
  if (!watch.ok()) {
    std::fprintf(stderr, "no %s watch: %s\n", road, watch.error().message().c_str());
    return nullptr;
  }
  auto held =
      std::make_shared<std::optional<OpenedWatch>>(OpenedWatch{std::move(watch).value(), road});
  options.own_folders = s.own;
  auto g = std::make_unique<FileGuard>(s.engines, s.store, nullptr, options,
                                       [held]() -> Result<OpenedWatch> {
                                         OpenedWatch w = std::move(**held);
                                         held->reset();
                                         return w;
                                       });
  g->set_enabled(true);
  return g;
}

void latency_on(const char* road, const std::string& folder, Result<std::unique_ptr<FileWatch>> w,
                Setup& s, int files) {
  std::mutex mutex;
  std::vector<Clock::time_point> told;
  auto g = guard(s, std::move(w), road);
  if (!g) return;
  g->response().set_interception_callback([&](const Interception&) {
    std::lock_guard lock(mutex);
    told.push_back(Clock::now());
  });
  std::vector<double> latency, write_ms;
  for (int i = 0; i < files; ++i) {
    const std::string path = folder + "/t" + std::to_string(i) + ".exe";
    const auto start = Clock::now();
    write_file(path, THREAT);
    const auto closed = Clock::now();
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (told.size() == static_cast<size_t>(i + 1)) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::lock_guard lock(mutex);
    latency.push_back(std::chrono::duration<double, std::milli>(told.back() - closed).count());
    write_ms.push_back(std::chrono::duration<double, std::milli>(closed - start).count());
  }
  std::printf(
      "latency %-8s files %d  close-to-quarantine p50 %.2f ms p99 %.2f ms  "
      "(the write itself p50 %.3f ms)\n",
      road, files, percentile(latency, 0.5), percentile(latency, 0.99), percentile(write_ms, 0.5));
}

int latency(int files) {
  testing::TempFolder work("qorva-bench-protection");
  Setup s(work.path());
  const std::string folder = work.file("watched");
  fs::create_directories(folder);
  testing::ScopedEnv scope("QORVA_WATCH_SCOPE", folder);
  latency_on("inotify", folder, watch_folders({folder}), s, files);
  if (geteuid() == 0) {
    testing::PrivateMount mount;
    if (!mount.ok()) {
      std::printf("latency fanotify: no private mount (%s)\n", mount.why_not().c_str());
      return 0;
    }
    scope.set("QORVA_WATCH_SCOPE", mount.path());
    latency_on("fanotify", mount.path(), watch_mounts({mount.path()}), s, files);
  }
  return 0;
}

// Writes `files` small files (one in a hundred a threat) into 100 folders, spread evenly over
// `seconds` (all at once for 0); the seconds spent writing, the pauses between files left out.
double write_burst(const std::string& root, int files, double seconds) {
  for (int d = 0; d < 100; ++d) fs::create_directories(root + "/d" + std::to_string(d));
  const std::string clean = "MZ" + std::string(2000, 'c');
  const auto start = Clock::now();
  const auto step = std::chrono::duration<double>(seconds / files);
  Clock::duration busy{};
  for (int i = 0; i < files; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(step * i));
    const std::string path =
        root + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".exe";
    const auto begun = Clock::now();
    write_file(path, i % 100 == 0 ? THREAT : clean + std::to_string(i));
    busy += Clock::now() - begun;
  }
  return std::chrono::duration<double>(busy).count();
}

// The same burst written by a child process, as another program's writes would be: what the
// watch costs the writer, not the checks' competition for this process.
double write_burst_apart(const std::string& root, int files, double over) {
  int fds[2];
  if (pipe(fds) != 0) return write_burst(root, files, over);
  const pid_t pid = fork();
  if (pid == 0) {
    const double seconds = write_burst(root, files, over);
    const ssize_t n = write(fds[1], &seconds, sizeof seconds);
    _exit(n == sizeof seconds ? 0 : 1);
  }
  double seconds = 0;
  const ssize_t n = read(fds[0], &seconds, sizeof seconds);
  close(fds[0]);
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n == sizeof seconds ? seconds : 0;
}

int burst(int files) {
  testing::TempFolder work("qorva-bench-protection");
  Setup s(work.path());
  // As the burst is meant (the files in 10 s), and all at once, the worst case.
  for (const double over : {10.0, 0.0}) {
    const std::string tag = over > 0 ? "paced" : "at once";
    const double off = write_burst_apart(work.file(tag + "-off"), files, over);
    fs::create_directories(work.file(tag + "-on"));
    testing::ScopedEnv scope("QORVA_WATCH_SCOPE", work.file(tag + "-on"));
    auto g = guard(s, watch_folders({work.file(tag + "-on")}), "inotify");
    if (!g) return 1;
    const double on = write_burst_apart(work.file(tag + "-on"), files, over);
    const auto written = Clock::now();
    g->wait_idle(std::chrono::seconds(120));
    const double drained = std::chrono::duration<double>(Clock::now() - written).count();
    const FileGuard::Counts c = g->counts();
    std::printf(
        "burst %-7s files %d over %.0f s  writing off %.3f s on %.3f s (ratio %.3f)  "
        "checked %zu threats %zu of %d  spilled %zu lost %zu  drained %.2f s after  "
        "max RSS %ld MB\n",
        tag.c_str(), files, over, off, on, on / off, c.checked, c.threats, files / 100, c.spilled,
        c.lost, drained, max_rss_mb());
  }
  return 0;
}

int spawn_wait(const std::string& program) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (const int e = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ)) return e;
  int status = 0;
  waitpid(pid, &status, 0);
  return 0;
}

std::vector<double> exec_times(const std::string& program, int runs) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (spawn_wait(program) != 0) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return us;
}

int exec(int runs) {
  if (geteuid() != 0) {
    std::printf("exec: not root, no exec marks\n");
    return 0;
  }
  testing::PrivateMount mount;
  if (!mount.ok()) {
    std::printf("exec: no private mount (%s)\n", mount.why_not().c_str());
    return 0;
  }
  testing::TempFolder work("qorva-bench-protection");
  Setup s(work.path());
  testing::ScopedEnv scope("QORVA_WATCH_SCOPE", mount.path());
  const std::string program = mount / "true";
  fs::copy_file("/bin/true", program);
  fs::permissions(program, fs::perms::owner_all);
  exec_times(program, 50);  // warm
  const std::vector<double> bare = exec_times(program, runs);
  ExecGuard refusal(s.engines, s.store, nullptr);
  FileGuardOptions options;
  options.exec = [&refusal](const FileEvent& event) { refusal.handle(event); };
  auto g = guard(s, watch_execs({mount.path()}), "fanotify", options);
  if (!g) return 1;
  exec_times(program, 50);  // the first check, then known
  const std::vector<double> marked = exec_times(program, runs);
  std::printf(
      "exec runs %d  no mark p50 %.1f us p99 %.1f us  marked p50 %.1f us p99 %.1f us  "
      "(p99 extra %.1f us, from cache %zu)\n",
      runs, percentile(bare, 0.5), percentile(bare, 0.99), percentile(marked, 0.5),
      percentile(marked, 0.99), percentile(marked, 0.99) - percentile(bare, 0.99),
      refusal.counts().from_cache);
  return 0;
}

int idle(int seconds) {
  testing::TempFolder work("qorva-bench-protection");
  Setup s(work.path());
  fs::create_directories(work.file("profile/Downloads"));
  testing::ScopedEnv scope("QORVA_WATCH_SCOPE", work.file("profile"));
  auto files = guard(s, watch_folders({work.file("profile")}), "inotify");
  FileGuardOptions dl;
  dl.every_type = true;
  auto downloads = guard(s, watch_folders({work.file("profile/Downloads")}), "inotify", dl);
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = cpu_seconds() - before;
  std::printf("idle %d s with file and download protection on: %.4f%% of a core\n", seconds,
              100.0 * used / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  set_log_sink([](std::string_view) {});  // the guards' lines are not the figures
  const std::string mode = argc > 1 ? argv[1] : "";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "latency") return latency(n > 0 ? n : 200);
  if (mode == "burst") return burst(n > 0 ? n : 20000);
  if (mode == "exec") return exec(n > 0 ? n : 2000);
  if (mode == "idle") return idle(n > 0 ? n : 10);
  std::fprintf(stderr, "usage: qorva-bench-protection latency|burst|exec|idle [n]\n");
  return 2;
}
