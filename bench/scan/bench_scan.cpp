// The folder scan against its peers, all in one run over one tree held in page cache:
//   qorva-scan TREE                      our scan core on the command line (8 workers)
//   find | xargs -P8 -n 500 sha256sum    hashing alone
//   clamscan -r -d LIST.hsb TREE         ClamAV, one process, the same digests
//   clamdscan --multiscan TREE           ClamAV's daemon with 8 threads, started here
//   the console's quick scan             start_scan to scanDone over the bridge
// plus qorva-scan's peak memory and its scaling over 1, 2, 4 and 8 workers. Ratios are
// reported against the goals; nothing is asserted. Everything is made in one temporary folder.
//   bench_scan --demo DIR [--work DIR] [--rounds R] [--repeat K] [--jobs 1,2,4,8]
//              [--no-clamscan] [--no-clamd] [--no-console] [--perf] [tree options]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/scan/console_scan.h"
#include "bench/scan/programs.h"
#include "bench/scan/scan_tree.h"
#include "platform/file_ops.h"

namespace {

namespace fs = std::filesystem;
using qorva::bench::Finished;
using qorva::bench::Launch;
using Clock = std::chrono::steady_clock;

// Relative to an install's root; copy_install puts the generated list in this place.
constexpr const char* BLACK_LIST = "Engine/virus/virus-SHA-256/black/QORVA Security-virus.json";
// Used for both xargs and clamd's MaxThreads, so the two parallel peers get the same number of
// workers.
constexpr int PEER_THREADS = 8;

// demo has no default and must be given. An empty work makes main create a temporary folder and
// remove it afterwards.
struct Options {
  fs::path demo;
  fs::path work;
  qorva::bench::TreeSetup tree;
  int rounds = 3;
  int repeat = 3;
  std::vector<int> jobs{1, 2, 4, 8};
  bool clamscan = true, clamd = true, console = true, perf = false;
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A newline at the end adds no empty last line, but empty lines inside stay: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A program's runs: the best and the median time, and the peak memory of any.
struct Timing {
  std::vector<double> runs;
  long max_rss_kb = 0;
  void add(const Finished& f) {
    runs.push_back(f.seconds);
    max_rss_kb = std::max(max_rss_kb, f.max_rss_kb);
  }
  bool empty() const { return runs.empty(); }
  // 0 stands for a program that did not run; print_ratio relies on this to leave out a missing
  // peer.
  double best() const { return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
  // An even count takes the upper of the middle two: of {1, 2, 3, 4} it gives 3. The default 3
  // rounds of 3 repeats give nine runs, so the fifth smallest.
  double median() const {
    std::vector<double> r = runs;
    std::sort(r.begin(), r.end());
    return r.empty() ? 0 : r[r.size() / 2];
  }
};

// Which of the listed files a tool reported, by file name (the tree's names are unique).
struct Found {
  size_t listed = 0;  // listed files reported
  size_t others = 0;  // reported files that are not listed
  size_t expected = 0;
  std::string text() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%zu/%zu listed found%s", listed, expected,
                  others ? (", " + std::to_string(others) + " more flagged").c_str() : "");
    return buf;
  }
};

// Sets of names make a file reported twice count once. With a and b listed and a and c reported,
// listed is 1, others 1 and expected 2.
Found compare_found(const std::vector<std::string>& reported, const qorva::bench::Tree& tree) {
  std::set<std::string> want;
  for (const auto& p : tree.threat_paths) want.insert(fs::path(p).filename().string());
  std::set<std::string> got;
  for (const auto& p : reported) got.insert(fs::path(p).filename().string());
  Found f;
  f.expected = want.size();
  // The conditional yields the chosen counter itself, so the increment lands on that field.
  for (const auto& name : got) (want.count(name) ? f.listed : f.others)++;
  return f;
}

// qorva-scan --json over a folder: one object per threat, {"path", "threat", "engine", ...}.
std::vector<std::string> qorva_threats(const fs::path& out, size_t* model_hits) {
  std::vector<std::string> paths;
  for (const auto& line : lines_of(qorva::bench::output_of(out))) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
    // next line skips.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("threat")) continue;
    paths.push_back(j.value("path", ""));
    // A caller that does not want the count passes null. The counter is added to, not reset, so it
    // must start at 0.
    if (model_hits && j.value("engine", "") == "heuristic") ++*model_hits;
  }
  return paths;
}

// clamscan and clamdscan: "PATH: NAME FOUND".
std::vector<std::string> clam_threats(const fs::path& out) {
  std::vector<std::string> paths;
  static const std::string FOUND = " FOUND";
  for (const auto& line : lines_of(qorva::bench::output_of(out))) {
    // The length is tested first, since the subtraction in compare would wrap on a line shorter
    // than the suffix.
    if (line.size() <= FOUND.size() ||
        line.compare(line.size() - FOUND.size(), FOUND.size(), FOUND))
      continue;
    // Searching from the right keeps a path that itself holds ": " whole: "/t/a: b.exe: X FOUND"
    // gives "/t/a: b.exe".
    const size_t colon = line.rfind(": ");
    if (colon != std::string::npos) paths.push_back(line.substr(0, colon));
  }
  return paths;
}

// Picks the closing summary a program prints, passing over blank lines at the end; text with no
// filled line gives "".
std::string last_line(const std::string& text) {
  const auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return "";
}

// clamd with its own configuration, socket, pid file and log, in the foreground as our child.
class Clamd {
 public:
  // Starts the daemon but does not wait for it, so its database loads while the caller goes on;
  // wait_ready must succeed before the first scan. The pieces all live under dir, apart from any
  // clamd the system already runs.
  explicit Clamd(const fs::path& dir, const fs::path& hsb) : dir_(dir) {
    fs::create_directories(dir / "db");
    fs::create_directories(dir / "tmp");
    // The database folder holds just this list, so the daemon matches the same digests clamscan
    // gets through -d. copy_file throws when the target exists, so dir has to be fresh.
    fs::copy_file(hsb, dir / "db" / hsb.filename());
    std::string conf;
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"LocalSocket", (dir / "clamd.sock").string()},
             {"PidFile", (dir / "clamd.pid").string()},
             {"LogFile", (dir / "clamd.log").string()},
             {"DatabaseDirectory", (dir / "db").string()},
             {"TemporaryDirectory", (dir / "tmp").string()},
             {"MaxThreads", std::to_string(PEER_THREADS)},
             {"SelfCheck", "3600"},  // no database reload check during the run
             {"Foreground", "yes"},
         }) {
      conf += key + " " + value + "\n";
    }
    // The configuration must be complete on disk before the daemon starts, as its command line
    // names this file.
    if (qorva::Result<> written = qorva::write_file_atomic(config().string(), conf);
        !written.ok()) {
      throw std::runtime_error(written.error().message());
    }
    Launch l;
    // The sbin folder is often not on a user's PATH, so the usual full path is the fallback; main
    // accepts the same two places.
    l.argv = {qorva::bench::on_path("clamd") ? "clamd" : "/usr/sbin/clamd",
              "--config-file=" + config().string()};
    // Both streams share one file, the one log() returns when the start fails. It is not the
    // LogFile named in the configuration.
    l.out = l.err = (dir / "clamd.out").string();
    pid_ = qorva::bench::start_program(l);
  }
  // Ends the daemon even when an exception leaves run early.
  ~Clamd() { stop(); }
  // A copy would be a second owner of the same child process and would stop it twice.
  Clamd(const Clamd&) = delete;
  Clamd& operator=(const Clamd&) = delete;

  fs::path config() const { return dir_ / "clamd.conf"; }
  // Waits until it answers PING (its database loaded); false when it ended or never answered.
  bool wait_ready(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      // A zero timeout only polls. Once the child has ended, its pid is forgotten, so stop()
      // cannot signal a number the system has since given to another process.
      if (qorva::bench::wait_for_exit(pid_, std::chrono::milliseconds(0))) {
        pid_ = -1;
        return false;
      }
      Launch ping;
      // The client finds the daemon through the socket named in the same configuration file.
      ping.argv = {"clamdscan", "--config-file=" + config().string(), "--ping", "1"};
      if (qorva::bench::run_program(ping).exit_code == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string log() const { return qorva::bench::output_of(dir_ / "clamd.out"); }
  // May be called repeatedly: pid_ becomes -1, so the destructor does nothing after an explicit
  // stop. The daemon is given up to 20 seconds.
  void stop() {
    if (pid_ > 0) qorva::bench::stop_program(pid_, std::chrono::seconds(20));
    pid_ = -1;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Builds a private install from the parts of demo the scans need, so the generated black list
// never touches demo itself. The icon is optional, while a missing UI or Engine folder throws.
void copy_install(const fs::path& demo, const fs::path& install, const fs::path& list) {
  fs::create_directories(install);
  for (const char* part : {"UI", "Engine"}) {
    fs::copy(demo / part, install / part, fs::copy_options::recursive);
  }
  if (fs::exists(demo / "talvoLOGO.ico"))
    fs::copy_file(demo / "talvoLOGO.ico", install / "talvoLOGO.ico");
  // Must follow the copy of Engine, which brings a list of its own to this path.
  fs::copy_file(list, install / BLACK_LIST, fs::copy_options::overwrite_existing);
}

std::string goal_text(double value, double limit) {
  char buf[64];
  if (value <= limit) {
    std::snprintf(buf, sizeof buf, "met");
  } else {
    std::snprintf(buf, sizeof buf, "MISSED by %.0f%%", (value / limit - 1) * 100);
  }
  return buf;
}

// Prints nothing when the peer has no time, which also avoids dividing by zero. limit decides the
// verdict and goal is only its printed form, so the two must be changed together.
void print_ratio(const char* what, double ours, double theirs, double limit, const char* goal) {
  if (theirs <= 0) return;
  const double r = ours / theirs;
  std::printf("   %-46s %8.4f  (goal %s)  %s\n", what, r, goal, goal_text(r, limit).c_str());
}

// Returns the exit code for a wrong call, so main can write return usage(...).
int usage(const char* why) {
  std::fprintf(stderr,
               "bench_scan: %s\n"
               "usage: bench_scan --demo DIR [--work DIR] [--rounds R] [--repeat K]\n"
               "                  [--jobs 1,2,4,8]\n"
               "                  [--no-clamscan] [--no-clamd] [--no-console] [--perf] %s\n",
               why, qorva::bench::TREE_OPTIONS_USAGE);
  return 2;
}

// "1,2,4" gives {1, 2, 4}. An empty item, as in "1,,2", makes stoi throw invalid_argument, which
// main turns into the usage text, as it does for a count below 1.
std::vector<int> parse_jobs(const std::string& text) {
  std::vector<int> jobs;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const int n = std::stoi(item);
    if (n < 1) throw std::invalid_argument("--jobs takes positive counts");
    jobs.push_back(n);
  }
  return jobs;
}

// Works in a fixed order: make the tree, lists and install, start clamd, warm up, run the rounds,
// then report. Each program's times gather in a Timing. One that is switched off leaves its Timing
// empty, and the report then drops its row or prints "-".
int run(const Options& o) {
  const fs::path& work = o.work;
  const std::string scan = (o.demo / "qorva-scan").string();
  const std::string console_program = (o.demo / "QORVA").string();

  // The tree, the lists and an install whose black list is ours.
  auto t = Clock::now();
  const qorva::bench::Tree tree = qorva::bench::make_tree(work / "tree", o.tree);
  fs::create_directories(work / "lists");
  const fs::path json_list = work / "lists" / "list.json";
  const fs::path hsb = work / "lists" / "list.hsb";
  // Writes the same digests twice, as JSON for our install and as an hsb file for ClamAV, so the
  // tools look for the same files.
  qorva::bench::write_black_lists(tree, o.tree, json_list, hsb);
  const double gb = static_cast<double>(tree.bytes) / 1e9;
  std::printf(
      "== tree: %zu files (%zu .exe, %zu .dll, %zu .sys; %zu PE-like), %.3f GB; "
      "black list of %zu digests, %zu of them files of the tree; made in %.1f s\n",
      tree.files, tree.by_extension[0], tree.by_extension[1], tree.by_extension[2], tree.pe_like,
      gb, std::max(o.tree.digests, tree.threat_paths.size()), tree.threat_paths.size(),
      seconds_since(t));
  const fs::path install = work / "install";
  copy_install(o.demo, install, json_list);
  fs::create_directories(work / "out");
  // Scanning an empty folder shows what qorva-scan costs before it checks any file.
  fs::create_directories(work / "empty");
  // Pushes the text out before the long silent stretch, even when standard output is a pipe.
  std::fflush(stdout);

  const std::string tree_arg = tree.root.string();
  // Without a count, --jobs is left off and the program uses its own default. Every run names the
  // same two output files, so the warm-up's findings are read before the rounds begin.
  auto qorva_run = [&](std::optional<int> jobs, const fs::path& folder) {
    Launch l;
    l.argv = {scan};
    if (jobs) {
      l.argv.push_back("--jobs");
      l.argv.push_back(std::to_string(*jobs));
    }
    l.argv.push_back("--json");
    l.argv.push_back(folder.string());
    // Points the scanner at the copied install, and so at the generated black list.
    l.env = {{"QORVA_INSTALL_ROOT", install.string()}};
    l.out = (work / "out" / "qorva.jsonl").string();
    l.err = (work / "out" / "qorva.err").string();
    return qorva::bench::run_program(l);
  };
  Launch hashing;
  // The word after the script becomes $0 and the tree $1. Passing the path as an argument spares
  // it from shell quoting, and -print0 with -0 does the same for file names.
  hashing.argv = {"sh", "-c",
                  "find \"$1\" -type f -print0 | xargs -0 -P" + std::to_string(PEER_THREADS) +
                      " -n 500 sha256sum",
                  "sh", tree_arg};
  Launch walking;
  walking.argv = {"sh", "-c", "find \"$1\" -type f", "sh", tree_arg};
  Launch clamscan;
  clamscan.argv = {"clamscan", "-r", "-d", hsb.string(), tree_arg};
  clamscan.out = (work / "out" / "clamscan.txt").string();

  std::unique_ptr<Clamd> clamd;
  if (o.clamd) clamd = std::make_unique<Clamd>(work / "clamd", hsb);  // loads while we warm up

  // Warm-up: every file into page cache, and the first look at what qorva-scan finds.
  std::printf("== warm-up (page cache, first checks)\n");
  // Hashing reads every byte of the tree, so the qorva-scan run after it already finds the files
  // in memory.
  qorva::bench::run_program(hashing);
  const Finished first = qorva_run(std::nullopt, tree.root);
  size_t model_hits = 0;
  const Found qorva_found =
      compare_found(qorva_threats(work / "out" / "qorva.jsonl", &model_hits), tree);
  const std::string qorva_summary = last_line(qorva::bench::output_of(work / "out" / "qorva.err"));
  std::printf("   qorva-scan: exit %d, %s (%zu by the model); it says: %s\n", first.exit_code,
              qorva_found.text().c_str(), model_hits, qorva_summary.c_str());
  // Exit code 1 is what a tree with listed files should give; any other brings out the program's
  // own messages.
  if (first.exit_code != 1) {
    std::printf("   qorva-scan's standard error:\n%s\n",
                qorva::bench::output_of(work / "out" / "qorva.err").c_str());
  }

  bool clamd_ready = false;
  Launch clamdscan;
  if (clamd) {
    // A daemon that is not ready within two minutes does not end the benchmark; its scans are
    // skipped and its Timing stays empty.
    clamd_ready = clamd->wait_ready(std::chrono::seconds(120));
    if (!clamd_ready) std::printf("   clamd did not start:\n%s\n", clamd->log().c_str());
    clamdscan.argv = {"clamdscan", "--config-file=" + clamd->config().string(), "--multiscan",
                      tree_arg};
    clamdscan.out = (work / "out" / "clamdscan.txt").string();
  }

  // The rounds: every program once per round, so drift touches all alike.
  Timing ours, sums, walk, clam, clamd_scan, empty;
  // Keyed by worker count, so the report runs in ascending order, and a count given twice in
  // --jobs adds to one entry.
  std::map<int, Timing> scaling;
  Found clamscan_found, clamdscan_found;
  // The console runs through the rounds too, so that its scans sit beside qorva-scan's; idle
  // it costs about a hundredth of a core (its process sweeps).
  std::unique_ptr<qorva::bench::ConsoleSession> console_session;
  if (o.console) {
    qorva::bench::ConsoleScanSetup setup;
    setup.program = console_program;
    setup.install_root = install.string();
    // The tree serves as the user's profile folder, so the console's findings can be compared with
    // the same list as the other tools'.
    setup.profile = tree.root.string();
    setup.work = work / "console";
    fs::create_directories(setup.work);
    console_session = std::make_unique<qorva::bench::ConsoleSession>(setup);
  }
  for (int r = 0; r < o.rounds; ++r) {
    std::printf("== round %d of %d\n", r + 1, o.rounds);
    std::fflush(stdout);
    // The programs of a second or less run `repeat` times a round.
    for (int k = 0; k < o.repeat; ++k) {
      sums.add(qorva::bench::run_program(hashing));
      walk.add(qorva::bench::run_program(walking));
      ours.add(qorva_run(std::nullopt, tree.root));
      if (console_session) console_session->scan();
      // Taken in the same rounds as the full scans, because the report subtracts this start-up
      // time from them.
      empty.add(qorva_run(std::nullopt, work / "empty"));
    }
    // Once a round for each count, outside the repeat loop: the default 3 rounds give three
    // samples per count.
    for (int j : o.jobs) scaling[j].add(qorva_run(j, tree.root));
    if (clamd_ready) {
      clamd_scan.add(qorva::bench::run_program(clamdscan));
      // Read again after each scan, so the report shows what the last round found.
      clamdscan_found = compare_found(clam_threats(clamdscan.out), tree);
    }
    if (o.clamscan) {
      clam.add(qorva::bench::run_program(clamscan));
      clamscan_found = compare_found(clam_threats(clamscan.out), tree);
    }
  }
  // Ended before the profile below, so the daemon does not share the machine with it.
  if (clamd) clamd->stop();
  qorva::bench::ConsoleScans console;
  if (console_session) {
    // The results are collected once, after the last round. With the console off, the struct keeps
    // its initial state and its row is not printed.
    console = console_session->finish();
    if (!console.error.empty()) std::printf("   console: %s\n", console.error.c_str());
  }
  const Found console_found = compare_found(console.threat_paths, tree);

  // Without perf on the PATH the profile is left out and the report still follows.
  if (o.perf && qorva::bench::on_path("perf")) {
    std::printf("== perf profile of qorva-scan (8 workers)\n");
    Launch rec;
    // Samples 2000 times a second with call stacks, over the same install and tree as the timed
    // runs.
    rec.argv = {"perf", "record", "-F",     "2000",  "-g", "-o", (work / "perf.data").string(),
                "--",   scan,     "--json", tree_arg};
    rec.env = {{"QORVA_INSTALL_ROOT", install.string()}};
    qorva::bench::run_program(rec);
    // By library first: a library without symbols spreads over many small addresses.
    for (const char* sort : {"dso", "dso,symbol"}) {
      Launch rep;
      const std::string data = (work / "perf.data").string();
      rep.argv = {"perf", "report", "--stdio", "--no-children", "-i", data, "--sort", sort};
      // Call graphs are recorded but switched off here, which leaves a flat table; entries below
      // 1.5 percent are dropped.
      rep.argv.insert(rep.argv.end(), {"-g", "none", "--percent-limit", "1.5"});
      rep.out = (work / "perf.txt").string();
      qorva::bench::run_program(rep);
      for (auto line : lines_of(qorva::bench::output_of(rep.out))) {
        // For a line of only blanks and dashes the search gives npos, and npos + 1 wraps to 0, so
        // the whole line is erased and the next test skips it.
        line.erase(line.find_last_not_of(" -") + 1);  // the empty IPC columns
        if (!line.empty() && line[0] != '#') std::printf("   %s\n", line.c_str());
      }
    }
  }

  // The report.
  const double files = static_cast<double>(tree.files);
  // The console's numbers are put into Timings so that the helpers below treat it like the other
  // programs.
  Timing console_timing, console_collect;
  console_timing.runs = console.seconds;
  console_collect.runs = console.collected_seconds;
  console_timing.max_rss_kb = console.max_rss_kb;
  std::printf("== results: best (median) of %d rounds, %d runs a round for the quick ones\n",
              o.rounds, o.repeat);
  // The rates are taken from the best time, and the median stands in brackets as a sign of the
  // spread. An empty Timing is left before the division by its time.
  auto row = [&](const char* what, const Timing& tm, const std::string& note) {
    if (tm.empty()) return;
    std::printf("   %-46s %8.3f s (%7.3f)  %6.0f files/s  %5.2f GB/s  %s\n", what, tm.best(),
                tm.median(), files / tm.best(), gb / tm.best(), note.c_str());
  };
  // The peak is kept in kilobytes, so 153600 prints as 150.0 MB.
  auto rss_note = [](const Timing& tm, const Found& found) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "peak RSS %.1f MB; ", tm.max_rss_kb / 1024.0);
    return buf + found.text();
  };
  row("qorva-scan TREE", ours, rss_note(ours, qorva_found));
  row("find | xargs -P8 -n 500 sha256sum", sums, "");
  row("clamscan -r -d LIST.hsb TREE", clam, rss_note(clam, clamscan_found));
  row("clamdscan --multiscan TREE (clamd, 8 threads)", clamd_scan, clamdscan_found.text());
  row("console quick scan, start_scan..scanDone", console_timing,
      std::to_string(console.scanned) + " counted, " + std::to_string(console.risks) +
          " threats; " + rss_note(console_timing, console_found));

  std::printf("== phases: best (median)\n");
  auto phase = [&](const char* what, const Timing& tm) {
    if (!tm.empty()) std::printf("   %-46s %8.3f s (%7.3f)\n", what, tm.best(), tm.median());
  };
  phase("qorva-scan on an empty folder (start-up)", empty);
  phase("find TREE -type f (the walk alone)", walk);
  phase("console: start_scan..10th file counted", console_collect);

  std::printf("== scaling of qorva-scan over --jobs\n");
  // The one-worker time is the base of the speed-up: 8 s alone and 2 s with four workers give
  // 4.00. Without a 1 in --jobs the column shows 0. count is asked first because operator[] would
  // insert an empty entry that the loop below would then print.
  const double one = scaling.count(1) ? scaling[1].best() : 0;
  for (auto& [j, tm] : scaling) {
    std::printf(
        "   --jobs %-3d %8.3f s  %6.0f files/s  %5.2f GB/s  speed-up %5.2f  peak RSS %.1f MB\n", j,
        tm.best(), files / tm.best(), gb / tm.best(), one > 0 ? one / tm.best() : 0,
        tm.max_rss_kb / 1024.0);
  }

  std::printf("== ratios of the best times\n");
  // The best times are compared, as the runs least disturbed by other work on the machine.
  print_ratio("qorva-scan / sha256sum -P8", ours.best(), sums.best(), 0.5, "<= 0.5");
  print_ratio("qorva-scan / clamscan", ours.best(), clam.best(), 1.0 / 50, "<= 0.02");
  print_ratio("qorva-scan / clamdscan --multiscan", ours.best(), clamd_scan.best(), 0.1, "<= 0.1");
  print_ratio("console scan / qorva-scan", console_timing.best(), ours.best(), 1.2, "<= 1.2");
  // Both Timings must hold runs, since a missing start-up time would read as 0 and pass for a real
  // one.
  if (!console_timing.empty() && !empty.empty()) {
    // The console's time holds no start-up; this compares the scans alone.
    std::printf("   %-46s %8.4f\n", "console scan / (qorva-scan - its start-up)",
                console_timing.best() / (ours.best() - empty.best()));
  }
  std::printf("   %-46s %8.1f MB (goal < 150 MB)  %s\n", "qorva-scan peak resident memory",
              ours.max_rss_kb / 1024.0, goal_text(ours.max_rss_kb / 1024.0, 150).c_str());
  // The dash tells a tool that did not run from one that ran and found nothing.
  std::printf("   listed files found: qorva-scan %s; clamscan %s; clamdscan %s; console %s\n",
              qorva_found.text().c_str(), o.clamscan ? clamscan_found.text().c_str() : "-",
              clamd_ready ? clamdscan_found.text().c_str() : "-",
              o.console ? console_found.text().c_str() : "-");

  // One line for scripts; "-" where a program did not run.
  auto kv = [](const char* key, const Timing& tm) {
    if (tm.empty()) return std::string(key) + "=-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s=%.3f", key, tm.best());
    return std::string(buf);
  };
  // Scripts read these keys, so renaming one breaks them.
  std::printf("%s %s %s %s %s PEAK_RSS_MB=%.1f THREATS_FOUND=%zu/%zu\n", kv("SCAN_S", ours).c_str(),
              kv("SHA256SUM_S", sums).c_str(), kv("CLAMSCAN_S", clam).c_str(),
              kv("CLAMDSCAN_S", clamd_scan).c_str(), kv("CONSOLE_S", console_timing).c_str(),
              ours.max_rss_kb / 1024.0, qorva_found.listed, qorva_found.expected);
  return 0;
}

}  // namespace

// Checks the options and the needed tools before anything is made, so a wrong call ends at once
// with code 2. Then it settles the work folder and hands over to run.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Options o;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Moves i on to the value, so the loop's own increment steps past it. The reference a stays
      // valid because args is const and never grows.
      auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
      };
      // Tree options are tried first; only what that parser does not take reaches the chain below.
      if (qorva::bench::parse_tree_option(args, i, o.tree)) continue;
      if (a == "--demo") {
        o.demo = value();
      } else if (a == "--work") {
        o.work = value();
      } else if (a == "--rounds") {
        // stoi throws on text that is no number, which ends in the usage text; 0 and negative
        // counts are raised to 1.
        o.rounds = std::max(1, std::stoi(value()));
      } else if (a == "--repeat") {
        o.repeat = std::max(1, std::stoi(value()));
      } else if (a == "--jobs") {
        o.jobs = parse_jobs(value());
      } else if (a == "--no-clamscan") {
        o.clamscan = false;
      } else if (a == "--no-clamd") {
        o.clamd = false;
      } else if (a == "--no-console") {
        o.console = false;
      } else if (a == "--perf") {
        o.perf = true;
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
    if (o.demo.empty()) throw std::invalid_argument("--demo is missing");
    qorva::bench::check_tree_setup(o.tree);
  } catch (const std::exception& e) {
    return usage(e.what());
  }
  // Needed whatever the switches say: the hashing peer and the walk run in every round.
  for (const char* tool : {"find", "xargs", "sha256sum"}) {
    if (!qorva::bench::on_path(tool)) return usage((std::string(tool) + " is missing").c_str());
  }
  if (o.clamscan && !qorva::bench::on_path("clamscan")) return usage("clamscan is missing");
  if (o.clamd && !(qorva::bench::on_path("clamd") || fs::exists("/usr/sbin/clamd"))) {
    return usage("clamd is missing");
  }

  // Remembers who made the folder: one made here is deleted at the end, while one given with
  // --work is kept with its outputs.
  bool own_work = false;
  if (o.work.empty()) {
    std::string pattern = (fs::temp_directory_path() / "qorva-bench-scan-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return usage("cannot make a temporary folder");
    o.work = pattern;
    own_work = true;
  }
  // The paths go into child programs' arguments and into clamd.conf, so they must not depend on
  // the folder a program runs in.
  o.work = fs::absolute(o.work);
  o.demo = fs::absolute(o.demo);
  // Stands when run throws, so a broken benchmark ends with 1, apart from the 2 of a wrong call.
  int status = 1;
  try {
    status = run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scan: %s\n", e.what());
  }
  if (own_work) {
    // The error_code form keeps a failed cleanup from throwing or changing the status. run has
    // been left by now, so its Clamd is destroyed and the daemon stopped before its folder goes.
    std::error_code ec;
    fs::remove_all(o.work, ec);
  }
  return status;
}
