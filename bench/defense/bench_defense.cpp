// qorva-bench-defense cpu [seconds]      CPU of the monitor's sweeps beside a naive sweep
// qorva-bench-defense latency [starts]   start of a black-listed process to its end
//
// The CPU run lists the whole machine but may end nothing: every action is refused. The
// latency run acts only on this program's own children.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "defense/active_defense_monitor.h"
#include "defense/tests/support/monitor_peer.h"
#include "engines/hash_database.h"
#include "platform/digest.h"
#include "quarantine/quarantine_manager.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace qorva;
using Clock = std::chrono::steady_clock;

namespace {

// Takes a clock id and not a thread, so the measuring thread can read the CPU time of another
// thread that is still running.
double thread_cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User plus system time of the whole process, with all its threads and this benchmark's own work
// included.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts the entries whose names are digits only: "1234" counts, "self" does not.
size_t process_count() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    n += !name.empty() && std::all_of(name.begin(), name.end(), ::isdigit);
  }
  return n;
}

// The naive sweep: every 10 ms, the stat file and the exe link of every process.
size_t naive_sweeps(std::atomic<bool>& stop) {
  size_t sweeps = 0;
  char buffer[4096];
  while (!stop) {
    DIR* dir = opendir("/proc");
    if (!dir) break;
    while (dirent* d = readdir(dir)) {
      // A process folder is named by its pid, which never starts with 0, so the first character is
      // enough to pass over the other entries.
      if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
      std::string base = std::string("/proc/") + d->d_name;
      // The process may end between the listing and the open, so a failed open is simply passed
      // over. The "e" keeps the descriptor from being inherited by programs that are started.
      if (FILE* f = fopen((base + "/stat").c_str(), "re")) {
        size_t got = fread(buffer, 1, sizeof buffer, f);
        (void)got;
        fclose(f);
      }
      // The link may be unreadable or gone. The result is dropped because only the cost of asking
      // matters here.
      ssize_t n = readlink((base + "/exe").c_str(), buffer, sizeof buffer);
      (void)n;
    }
    closedir(dir);
    ++sweeps;
    // The pause comes after the work, so the real period is 10 ms plus the length of a sweep.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return sweeps;
}

// The machine's list, with every action refused and the loop's sweeps counted.
class ListOnly : public ProcessFacility {
 public:
  ListOnly(ProcessFacility& real, bool events) : real_(real), events_(events) {}
  std::vector<int> list_pids() override { return real_.list_pids(); }
  std::vector<ProcessInfo> list_processes() override { return real_.list_processes(); }
  ProcessInfo describe(int pid, bool with_exe) override {
    if (std::this_thread::get_id() == loop_) describes++;
    return real_.describe(pid, with_exe);
  }
  std::string exe_path(int pid) override {
    if (std::this_thread::get_id() == loop_) exe_reads++;
    return real_.exe_path(pid);
  }
  ProcessImage open_image(int pid) override { return real_.open_image(pid); }
  std::atomic<size_t> describes{0}, exe_reads{0};
  std::vector<ProcessEntry> list_entries() override {
    if (std::this_thread::get_id() == loop_) folder_reads++;
    return real_.list_entries();
  }
  std::unique_ptr<ProcessHandle> open(int pid) override {
    throw ProcessError(ProcessErrorKind::access_denied, "benchmark " + std::to_string(pid));
  }
  std::unique_ptr<ProcessEvents> watch_events() override {
    loop_ = std::this_thread::get_id();  // only the loop asks
    pthread_getcpuclockid(pthread_self(), &loop_clock);
    if (!events_) return nullptr;
    auto inner = real_.watch_events();
    has_events = inner != nullptr;
    if (!inner) return nullptr;
    return std::make_unique<Counted>(std::move(inner), sweeps);
  }
  std::atomic<size_t> folder_reads{0};
  std::atomic<size_t> sweeps{0};  // with events: one call of changed() per sweep
  bool has_events = false;
  clockid_t loop_clock{};

 private:
  // Passes the real events through and adds one to the count for each call of changes.
  struct Counted : ProcessEvents {
    Counted(std::unique_ptr<ProcessEvents> in, std::atomic<size_t>& n)
        : inner(std::move(in)), count(n) {}
    ProcessChanges changes() override {
      count++;
      auto c = inner->changes();
      exact = c.exact;
      return c;
    }
    bool exact = false;
    std::unique_ptr<ProcessEvents> inner;
    std::atomic<size_t>& count;
  };
  ProcessFacility& real_;
  bool events_;
  std::thread::id loop_;
};

// cpu covers every thread of the process, sweep_cpu only the sweeping one, and both are in seconds
// over the same wall time.
struct Figures {
  double cpu = 0, wall = 0;
  double sweep_cpu = 0;  // the sweeping thread alone
  size_t sweeps = 0, folder_reads = 0;
};

// Turns seconds into shares of one core: 0.05 s of sweep CPU over 10 s of wall time is 0.500%, and
// over 1000 sweeps it is 50.0 us each. With no sweeps the cost per sweep is given as 0.
void print(const char* what, const Figures& f) {
  double core = 100.0 * f.cpu / f.wall;
  double sweep_core = 100.0 * f.sweep_cpu / f.wall;
  double per_sweep = f.sweeps ? 1e6 * f.sweep_cpu / static_cast<double>(f.sweeps) : 0;
  std::printf(
      "%-26s sweeps %6.3f%% of a core, %7.1f us CPU per sweep; all threads %6.3f%%; %zu sweeps, "
      "%zu folder reads\n",
      what, sweep_core, per_sweep, core, f.sweeps, f.folder_reads);
}

Figures run_monitor(double seconds, bool events, bool* had_events) {
  const EngineHolder engines;  // nothing loaded: the checks find nothing, the cost is the sweep's
  const QuarantineHolder store;
  auto machine = make_proc_facility("/proc", std::nullopt);
  ListOnly facility(*machine, events);
  ActiveDefenseMonitor monitor(
      engines, store, [](auto&, auto&, auto&) { return true; }, facility);
  monitor.start();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the first sweeps see everything
  ActiveDefenseMonitorTestPeer(monitor).wait_for_checks(30);
  size_t sweeps0 = facility.sweeps, reads0 = facility.folder_reads;
  double cpu0 = cpu_seconds();
  double loop0 = thread_cpu_seconds(facility.loop_clock);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Figures f;
  f.sweep_cpu = thread_cpu_seconds(facility.loop_clock) - loop0;
  f.cpu = cpu_seconds() - cpu0;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.folder_reads = facility.folder_reads - reads0;
  f.sweeps = facility.has_events ? facility.sweeps - sweeps0 : f.folder_reads;
  *had_events = facility.has_events;
  std::printf("  (loop: %zu stat reads, %zu exe reads in all)\n", facility.describes.load(),
              facility.exe_reads.load());
  monitor.stop();
  return f;
}

// Measures the naive sweep, the monitor without events and the monitor with events one after
// another, each for the same time, so they do not compete for the processor.
int bench_cpu(double seconds) {
  std::printf("processes: %zu, uid %d, %.0f s each\n", process_count(), geteuid(), seconds);
  Figures naive;
  {
    std::atomic<bool> stop{false};
    size_t sweeps = 0;
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    std::atomic<double> own{0};
    // The thread reads its own CPU clock as its last act, because the clock cannot be read once
    // the thread has ended. The plain sweeps variable is read only after the join.
    std::thread t([&] {
      sweeps = naive_sweeps(stop);
      clockid_t clock{};
      pthread_getcpuclockid(pthread_self(), &clock);
      own = thread_cpu_seconds(clock);
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    t.join();
    naive.sweep_cpu = own;
    naive.cpu = cpu_seconds() - cpu0;
    naive.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // The naive loop reads the folder once per sweep, so one number serves for both.
    naive.sweeps = naive.folder_reads = sweeps;
  }
  print("naive sweep", naive);
  bool had_events = false;
  Figures folder = run_monitor(seconds, false, &had_events);
  print("monitor, folder read", folder);
  // Compares CPU per wall second, so slightly different spans do not matter: 0.2 of a core against
  // 0.01 prints 20.0x. The floor of 1e-9 prevents a division by zero when the monitor used no
  // measurable CPU.
  std::printf("  naive / monitor: %.1fx less CPU per second in sweeps, %.1fx in all threads\n",
              (naive.sweep_cpu / naive.wall) / std::max(folder.sweep_cpu / folder.wall, 1e-9),
              (naive.cpu / naive.wall) / std::max(folder.cpu / folder.wall, 1e-9));
  // Whether events are available is known only after the run, so without them its figures are
  // dropped.
  Figures evented = run_monitor(seconds, true, &had_events);
  if (had_events) {
    print("monitor, process events", evented);
    std::printf("  naive / monitor: %.1fx less CPU per second in sweeps, %.1fx in all threads\n",
                (naive.sweep_cpu / naive.wall) / std::max(evented.sweep_cpu / evented.wall, 1e-9),
                (naive.cpu / naive.wall) / std::max(evented.cpu / evented.wall, 1e-9));
  } else {
    std::printf("monitor, process events: not available to this user\n");
  }
  std::printf("processes at the end: %zu\n", process_count());
  return 0;
}

int bench_latency(int starts) {
  std::string pattern = (fs::temp_directory_path() / "qorva-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  fs::path folder = pattern;
  fs::path source = folder / "evil-sleep";
  fs::copy_file("/bin/sleep", source);
  std::ofstream(folder / "virus.json")
      << "{\"file_hashes\": [\"" << hex_upper(sha256_file(source.string()).value()) << "\"]}";

  EngineSet lists;
  lists.virus_db = std::make_shared<const VirusDatabase>((folder / "virus.json").string());
  const EngineHolder engines(std::move(lists));
  QuarantineHolder store;
  store.publish(std::make_shared<QuarantineManager>((folder / "quarantine").string()));
  auto own = make_proc_facility("/proc", getpid());
  ActiveDefenseMonitor monitor(
      engines, store, [](auto&, auto&, auto&) { return true; }, *own);
  monitor.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<double> ms;
  int missed = 0;
  for (int i = 0; i < starts; ++i) {
    fs::path copy = folder / ("evil-" + std::to_string(i));
    fs::copy_file(source, copy);
    fs::permissions(copy, fs::perms::owner_all);
    std::string arg0 = copy.string(), arg1 = "5";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t child = -1;
    auto t0 = Clock::now();
    if (posix_spawn(&child, arg0.c_str(), nullptr, nullptr, argv, environ) != 0) return 2;
    int status = 0;
    waitpid(child, &status, 0);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (WIFSIGNALED(status)) {
      ms.push_back(took);
    } else {
      ++missed;  // ran its 5 s to the end
    }
    // The response's 0.1 s wait and quarantine finish first.
    ActiveDefenseMonitorTestPeer(monitor).wait_for_checks(10);
  }
  monitor.stop();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  std::printf("starts: %d, ended: %zu, missed: %d, uid %d\n", starts, ms.size(), missed, geteuid());
  std::printf("start to end: median %.2f ms, p99 %.2f ms, max %.2f ms\n", at(0.5), at(0.99),
              ms.empty() ? 0.0 : ms.back());
  std::error_code ec;
  fs::remove_all(folder, ec);
  return missed ? 1 : 0;
}

}  // namespace

// Without arguments the CPU run is chosen, for 10 seconds per variant; latency defaults to 100
// starts.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "cpu";
  set_log_sink([](std::string_view) {});  // the monitor's lines are not what is measured
  if (mode == "cpu") return bench_cpu(argc > 2 ? std::atof(argv[2]) : 10);
  if (mode == "monitor") {  // the evented monitor alone, for profiling
    bool had = false;
    print("monitor, process events", run_monitor(argc > 2 ? std::atof(argv[2]) : 10, true, &had));
    return 0;
  }
  if (mode == "latency") return bench_latency(argc > 2 ? std::atoi(argv[2]) : 100);
  std::fprintf(stderr, "usage: %s cpu [seconds] | latency [starts]\n", argv[0]);
  return 2;
}
