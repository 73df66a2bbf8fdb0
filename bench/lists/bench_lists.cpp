// Benchmarks of the hash lists against peers in the same run:
//   load   a black list of N upper-case digests vs ClamAV's clamscan loading the same digests
//          as a .hsb database (time and resident memory)
//   hash   check_file over a file in page cache vs `openssl dgst -sha256` and `sha256sum`
// Everything is made in a fresh temporary folder and removed at the end.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "common/log.h"
#include "engines/hash_database.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Finds the line that begins with the field name and reads the number behind it: "VmRSS:   5120
// kB" gives 5120, as atol skips the blanks and stops at the unit. A field that is not there gives
// -1.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// our_load sends this struct through a pipe as raw bytes, so it must stay trivially copyable, with
// no strings or pointers. An exit code of -1 means that no normal result came back.
struct Run {
  double seconds = 0;
  long max_rss_kb = 0;
  int exit_code = -1;
};

// Runs a program with its output thrown away; wall time and peak resident memory.
Run run_program(const std::vector<std::string>& argv) {
  // The argument array is built before the fork, so the child needs no allocation before its exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  // If the exec fails the child leaves with 127. It uses _exit so that it does not flush the
  // parent's buffered output a second time.
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // wait4 reports the usage of this one child, so earlier children do not affect the peak. Linux
  // gives it in KiB.
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = seconds_since(start);
  r.max_rss_kb = ru.ru_maxrss;
  // A program ended by a signal has no exit code and is reported as -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Our load in a child of its own, so that its memory is measured alone.
Run our_load(const std::string& list, size_t expected) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    qorva::set_log_sink([](std::string_view) {});
    // The forked child starts with pages inherited from the parent, so their size is noted here
    // and taken off the peak later.
    const long before = status_kb("VmRSS:");
    const auto start = Clock::now();
    qorva::VirusDatabase db(list);
    Run r;
    r.seconds = seconds_since(start);
    // Uses the high-water mark, so memory held only during parsing counts too: a peak of 40,000 KB
    // over a start of 4,000 KB gives 36,000.
    r.max_rss_kb = status_kb("VmHWM:") - before;  // added by the load
    // The load passes only if the database holds exactly the expected number of digests, so a
    // partly read list is a failure.
    r.exit_code = db.is_loaded && db.count() == expected ? 0 : 1;
    ssize_t ignored = ::write(fds[1], &r, sizeof r);
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  Run r;
  // The parent has closed its own write end, so if the child dies early this read returns short
  // instead of waiting forever, and the result is marked as failed.
  if (::read(fds[0], &r, sizeof r) != sizeof r) r.exit_code = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return r;
}

// Writes the same random digests in both formats, then alternates the two loaders for the given
// rounds and keeps the fastest round of each. The JSON list stays in the folder because bench_hash
// opens it afterwards.
void bench_load(const fs::path& dir, size_t count, int rounds) {
  std::printf("== black list of %zu digests: load\n", count);
  const std::string json = (dir / "list.json").string();
  const std::string hsb = (dir / "list.hsb").string();
  const std::string listed = (dir / "listed.bin").string();
  {
    std::ofstream(listed) << "a file the lists name\n";
    // The inner block closes both streams at its end, so the lists are fully on disk before
    // anything loads them.
    std::ofstream j(json), h(hsb);
    // A fixed seed gives the same list in every run, so results can be compared.
    std::mt19937_64 rng(42);
    j << "{\"file_hashes\": [\n";
    for (size_t i = 0; i < count; ++i) {
      qorva::Sha256Digest d;
      for (auto& b : d) b = static_cast<uint8_t>(rng());
      // The middle entry, number 500,000 of a million, is replaced by the digest of a real file,
      // so that there is something for clamscan to find.
      if (i == count / 2) d = *qorva::sha256_file(listed);
      const std::string hex = qorva::hex_upper(d);
      // JSON allows no comma after the last entry, hence the other ending when i + 1 equals count.
      j << "  \"" << hex << (i + 1 < count ? "\",\n" : "\"\n");
      h << hex << ":*:Qorva.Bench." << i << ":73\n";
    }
    j << "]}\n";
  }
  // Check that clamscan took the database: the listed file must be found.
  const Run found = run_program({"clamscan", "--no-summary", "-d", hsb, listed});
  // clamscan exits with 1 when it finds something. Any other code, 127 for a missing program
  // included, means that its times say nothing about this list.
  if (found.exit_code != 1) std::printf("   warning: clamscan did not flag the listed file\n");
  const std::string tiny = (dir / "tiny.txt").string();
  std::ofstream(tiny) << "hello\n";

  // The times start far above any real one, so the first round replaces them. The whole Run is
  // kept, so the memory shown belongs to the fastest round.
  Run best_ours{1e9, 0, 0}, best_clam{1e9, 0, 0};
  for (int i = 0; i < rounds; ++i) {
    const Run ours = our_load(json, count);
    // This time covers the whole program, with its start and the scan of a tiny file, while
    // our_load times only the constructor.
    const Run clam = run_program({"clamscan", "--no-summary", "-d", hsb, tiny});
    if (ours.exit_code != 0) std::printf("   warning: our load failed\n");
    if (ours.seconds < best_ours.seconds) best_ours = ours;
    if (clam.seconds < best_clam.seconds) best_clam = clam;
  }
  std::printf("   qorva   %.3f s  %6.1f MB resident added\n", best_ours.seconds,
              best_ours.max_rss_kb / 1024.0);
  std::printf("   clamscan %.3f s  %6.1f MB resident (whole process)\n", best_clam.seconds,
              best_clam.max_rss_kb / 1024.0);
  std::printf("   time ratio qorva/clamscan = %.3f (goal <= 0.5)\n",
              best_ours.seconds / best_clam.seconds);
}

void bench_hash(const fs::path& dir, size_t mib, int rounds) {
  std::printf("== check_file over %zu MiB in page cache\n", mib);
  const std::string file = (dir / "big.bin").string();
  {
    // One random MiB is made once and written again and again, which is far quicker than drawing
    // the whole file from the generator.
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; i < mib; ++i) {
      // The flips add up: the first MiB has byte 0 changed, the second bytes 0 and 1, and so on.
      block[i % block.size()] ^= 1;  // no two MiB alike
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  qorva::set_log_sink([](std::string_view) {});
  // Needs list.json in the folder, written either by bench_load or by main.
  qorva::VirusDatabase db((dir / "list.json").string());
  db.check_file(file);  // into page cache

  double ours = 1e9, openssl = 1e9, coreutils = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const auto r = db.check_file(file);
    ours = std::min(ours, seconds_since(start));
    if (!r.second) std::printf("   warning: check_file failed\n");
    // The peers' times include starting their process, whereas check_file is timed inside this
    // one. A large file makes that share small.
    openssl = std::min(openssl, run_program({"openssl", "dgst", "-sha256", file}).seconds);
    coreutils = std::min(coreutils, run_program({"sha256sum", file}).seconds);
  }
  // 1024 MiB are about 1.074 GB, so 0.5 s comes to 2.15 GB/s.
  const double gb = static_cast<double>(mib) * 1048576.0 / 1e9;
  std::printf("   check_file         %.3f s  %.2f GB/s\n", ours, gb / ours);
  std::printf("   openssl dgst       %.3f s  %.2f GB/s\n", openssl, gb / openssl);
  std::printf("   sha256sum          %.3f s  %.2f GB/s\n", coreutils, gb / coreutils);
  // Throughput is the inverse of time, so the peer's time goes on top: 0.60 s for openssl against
  // 0.50 s here gives 1.200, and above 1 means that check_file is faster.
  std::printf("   throughput ratio check_file/openssl   = %.3f (goal >= 0.9)\n", openssl / ours);
  std::printf("   throughput ratio check_file/sha256sum = %.3f\n", coreutils / ours);
}

}  // namespace

// Both benchmarks run by default. Giving both "only" options switches both off, and the program
// then does nothing but create and remove its folder.
int main(int argc, char** argv) {
  size_t count = 1000000, mib = 1024;
  int rounds = 3;
  bool load = true, hash = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--load-only")
      hash = false;
    else if (a == "--hash-only")
      load = false;
    else if (a == "--digests" && i + 1 < argc)
      count = std::stoul(argv[++i]);
    else if (a == "--mib" && i + 1 < argc)
      mib = std::stoul(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::stoi(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: bench_lists [--load-only|--hash-only] [--digests N] [--mib M] "
                   "[--rounds R]\n");
      return 2;
    }
  }
  std::string pattern = (fs::temp_directory_path() / "qorva-bench-lists-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  if (load || hash) {
    // The hash run needs a list to ask; a small one when the load is not measured.
    if (load) {
      bench_load(dir, count, rounds);
    } else {
      std::ofstream(dir / "list.json") << "[]";
    }
  }
  // Runs after the load because it uses the same list.json; with both enabled, check_file looks
  // its digest up in the full-sized list.
  if (hash) bench_hash(dir, mib, rounds);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
