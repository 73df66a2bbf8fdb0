// Quarantine benchmarks, each against a peer in the same run:
//  - quarantining a 50 MiB file (add_file_copy, as shipped: the copy flushed to disk before the
//    original goes) against `cp --preserve=timestamps` + `rm`, and against the same with a
//    `sync` of the copy in between (the peer that gives the same crash safety);
//  - one rewrite of a 10,000-item list (delete_file of an item whose copy is gone: the erase
//    plus the whole list written, flushed and renamed in);
//  - a batch of 10,000 quarantines (add_file_copies, as the scan's "process" of many rows
//    sends them) against the same files quarantined one add_file_copy at a time, which saves
//    the growing list twice a file.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/digest.h"
#include "platform/file_chunks.h"
#include "platform/file_ops.h"
#include "quarantine/quarantine_manager.h"

// Times quarantine operations and prints medians and ratios; the goals are only printed, so a
// missed one does not change the exit code. main makes a fresh temporary folder and runs three
// benchmarks in turn, each with its own subfolders and its own QuarantineManager, so no list
// carries over. Test files are made outside the timed spans. A failing step throws, which main
// turns into exit code 1. This declaration lets run hand the process's environment to the programs
// it starts.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using qorva::QuarantineManager;

// Fractional milliseconds from the steady clock, which a change of the wall clock cannot disturb.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its samples by value, so sorting leaves the caller's vector in run order. An even count
// averages the middle two: {1, 2, 4, 10} gives 3. It needs at least one sample, which main ensures
// by keeping runs at 1 or more.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Starts a program found through PATH and waits for it, so a peer's time includes its process
// start. Anything but a normal exit with status 0 throws, death by a signal included.
void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which outlive the call; the cast only satisfies the
  // signature of posix_spawnp.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

// A fresh source file whose data is already on disk, so no run pays for another's writeback.
// A step the benchmark cannot go on without.
void must(const qorva::Result<>& done) {
  if (!done.ok()) throw std::runtime_error(done.error().message());
}

void write_source(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  // write may take fewer bytes than asked, so each pass goes on from off until all are written.
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) throw std::runtime_error("cannot write " + path);
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

void bench_large_file(const std::string& base, int runs) {
  constexpr size_t SIZE = 50u << 20;
  std::string content(SIZE, '\0');
  // The fixed seed gives the same bytes on every invocation. SIZE is a multiple of 8, so the loop
  // fills the whole string.
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= SIZE; i += 8) {
    uint64_t r = rng();
    std::memcpy(&content[i], &r, 8);
  }
  const std::string src = base + "/src/sample.exe";
  const std::string peer_copy = base + "/peer/sample.exe.vir";
  must(qorva::create_folders(base + "/src"));
  must(qorva::create_folders(base + "/peer"));
  // The store and the source both lie under base, which keeps them on one volume as the first
  // contender's label says.
  QuarantineManager store(base + "/q");

  // Only step is timed. undo clears away what step left, so the next contender starts from the
  // same state.
  struct Contender {
    const char* name;
    std::function<void()> step;
    std::function<void()> undo;
    std::vector<double> ms = {};
  };
  // The ratios below read entries 0, 1 and 2 by position, so a new contender belongs at the end.
  // The lambdas capture by reference, and what they capture outlives this vector.
  std::vector<Contender> contenders = {
      {"add_file_copy (same volume: one rename, list rewritten)",
       [&] {
         if (!store.add_file_copy(src, "bench")) throw std::runtime_error("quarantine failed");
       },
       [&] { store.clear_all(); }},
      {"peer: cp --preserve=timestamps + rm",
       [&] {
         run({"cp", "--preserve=timestamps", src, peer_copy});
         run({"rm", src});
       },
       [&] { ::unlink(peer_copy.c_str()); }},
      {"peer: cp --preserve=timestamps + sync of the copy + rm",
       [&] {
         run({"cp", "--preserve=timestamps", src, peer_copy});
         run({"sync", peer_copy});
         run({"rm", src});
       },
       [&] { ::unlink(peer_copy.c_str()); }},
      {"copy_file_keeping flushed + remove_file (no list)",
       [&] {
         must(qorva::copy_file_keeping(src, peer_copy));
         must(qorva::remove_file(src));
       },
       [&] { ::unlink(peer_copy.c_str()); }},
      {"copy_file_keeping unflushed + remove_file",
       [&] {
         must(qorva::copy_file_keeping(src, peer_copy, {.durable = false}));
         must(qorva::remove_file(src));
       },
       [&] { ::unlink(peer_copy.c_str()); }},
  };
  for (int r = 0; r < runs + 1; ++r) {
    // Rotate the order so none always runs first; run 0 warms up and is not counted.
    for (size_t k = 0; k < contenders.size(); ++k) {
      // With five contenders, pass 1 runs them as 1, 2, 3, 4, 0 and pass 2 as 2, 3, 4, 0, 1.
      Contender& c = contenders[(k + static_cast<size_t>(r)) % contenders.size()];
      // Each step takes the source away, so it is written again before the clock starts.
      write_source(src, content);
      auto start = Clock::now();
      c.step();
      double ms = ms_since(start);
      if (r > 0) c.ms.push_back(ms);
      c.undo();
    }
  }
  std::printf("Quarantining a 50 MiB file, median of %d runs:\n", runs);
  const double ours = median(contenders[0].ms), peer = median(contenders[1].ms);
  for (const Contender& c : contenders) {
    const double m = median(c.ms);
    std::printf("  %-58s %8.1f ms   %.2fx of cp+rm\n", c.name, m, m / peer);
  }
  std::printf("  ratio add_file_copy / (cp + rm):        %.2f (goal <= 1.2)\n", ours / peer);
  std::printf("  ratio add_file_copy / (cp + sync + rm): %.2f\n", ours / median(contenders[2].ms));
}

// Item 0 gets the non-ASCII name and reason, item 1 the ASCII ones, so the text mixes both. Ids
// repeat every seven items, which is why those to be deleted get ids of their own.
nlohmann::ordered_json list_item(int i) {
  const std::string name = (i % 3 ? "setup_" : "样本_") + std::to_string(i) + ".exe";
  return {{"id", "q_20250102_030405_" + std::to_string(i % 7 + 1)},
          {"name", name},
          {"path", "/home/user/Downloads/some folder/" + name},
          {"quarantined_path", "/home/user/QORVA_Quarantine/" + name + ".vir"},
          {"time", "2025-01-02 03:04:05"},
          {"size", 1024 + i},
          {"reason", i % 2 ? "Trojan.Win32.Generic" : "AI检测: 高风险"}};
}

void bench_list_rewrite(const std::string& base, int runs) {
  constexpr int ITEMS = 10000;
  const std::string dir = base + "/list";
  must(qorva::create_folders(dir));
  std::vector<nlohmann::ordered_json> items;
  // One extra item per pass: with 7 runs the list starts at 10,008, and the last delete leaves
  // exactly 10,000.
  for (int i = 0; i < ITEMS + runs + 1; ++i) items.push_back(list_item(i));
  // The extra items lead the list, each with an id of its own and no copy on disk.
  for (int r = 0; r <= runs; ++r) items[r]["id"] = "bench_" + std::to_string(r);
  const std::string text = qorva::quarantine_list_text(items).value();
  // The list must be on disk before the manager is made over this folder, since the deletes look
  // for its ids.
  must(qorva::write_file_atomic(dir + "/" + qorva::QUARANTINE_INFO_NAME, text));
  QuarantineManager store(dir);

  std::vector<double> rewrite, serialise;
  for (int r = 0; r <= runs; ++r) {
    auto start = Clock::now();
    if (!store.delete_file("bench_" + std::to_string(r))) throw std::runtime_error("delete failed");
    double ms = ms_since(start);
    // Fetched between the two timed spans, so neither pays for it. It is the list as it stands
    // after the delete, the one just rewritten.
    auto current = store.get_items();
    start = Clock::now();
    const qorva::Result<std::string> bytes = qorva::quarantine_list_text(current);
    double ser = ms_since(start);
    if (r > 0) {
      rewrite.push_back(ms);
      serialise.push_back(ser);
    }
  }
  std::printf("Rewriting a list of %d items (%.1f MiB), median of %d runs:\n", ITEMS,
              static_cast<double>(text.size()) / (1 << 20), runs);
  std::printf("  %-58s %8.1f ms   (goal < 50 ms)\n", "delete_file: erase + write + flush + rename",
              median(rewrite));
  std::printf("  %-58s %8.1f ms\n", "of which building the text", median(serialise));
}

// `count` flagged files of 1 KiB in one folder, each with what a scan's check read of it.
std::vector<qorva::QuarantineRequest> flagged_files(const std::string& folder, int count) {
  must(qorva::create_folders(folder));
  std::vector<qorva::QuarantineRequest> requests;
  for (int i = 0; i < count; ++i) {
    const std::string path = folder + "/threat_" + std::to_string(i) + ".exe";
    // The fill letter repeats every 26 files, so files 0 and 26 differ only by the number at the
    // end. That number keeps every digest distinct.
    const std::string content =
        "MZ" + std::string(1022, static_cast<char>('a' + i % 26)) + std::to_string(i);
    write_source(path, content);
    // The identity is taken once the file is fully written, and the digest comes from the buffer,
    // without reading the file back.
    requests.push_back(
        {path, "病毒库匹配 (SHA-256)",
         qorva::CheckedFile{qorva::RegularFile::open(path)->identity(), qorva::sha256(content)}});
  }
  return requests;
}

// Both ways get equal files in separate folders and separate stores, prepared before each clock
// starts.
void bench_batch(const std::string& base, int count) {
  const auto one_by_one = flagged_files(base + "/batch/src1", count);
  QuarantineManager single(base + "/batch/q1");
  auto start = Clock::now();
  for (const auto& r : one_by_one) {
    if (!single.add_file_copy(r.file_path, r.reason, r.checked)) {
      throw std::runtime_error("quarantine failed: " + r.file_path);
    }
  }
  const double single_ms = ms_since(start);

  const auto batch = flagged_files(base + "/batch/src2", count);
  QuarantineManager batched(base + "/batch/q2");
  start = Clock::now();
  const std::vector<qorva::StoreOutcome> done = batched.add_file_copies(batch);
  const double batch_ms = ms_since(start);
  // Counting successes against count also catches a result with too few outcomes.
  if (std::count_if(done.begin(), done.end(), [](const qorva::StoreOutcome& o) { return o.ok; }) !=
      count) {
    throw std::runtime_error("a batched quarantine failed");
  }
  std::printf("Quarantining %d files of 1 KiB (each with its check's identity and digest):\n",
              count);
  std::printf("  %-58s %8.1f ms\n", "add_file_copy per file (the list saved twice a file)",
              single_ms);
  std::printf("  %-58s %8.1f ms\n", "add_file_copies, one batch (twice a chunk of 128)", batch_ms);
  std::printf("  ratio per-file / batch: %.1f (goal >= 20)\n", single_ms / batch_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string where = tmp && *tmp ? tmp : "/tmp";
  int runs = 7;
  int batch = 10000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last without its value fails this test and falls through to the usage text.
    if (arg == "--dir" && i + 1 < argc) {
      where = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      // atoi turns text that is no number into 0, which max lifts to 1.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--batch" && i + 1 < argc) {
      batch = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--dir FOLDER] [--runs N] [--batch FILES]\n", argv[0]);
      return 2;
    }
  }
  std::string base = where + "/qorva_bench_quarantine_XXXXXX";
  // mkdtemp replaces the X's in place, so base then names the real folder.
  if (!::mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  // Log messages are dropped, so printing them adds nothing to the times.
  qorva::set_log_sink([](std::string_view) {});
  int code = 0;
  try {
    std::printf("Folder: %s\n", base.c_str());
    bench_large_file(base, runs);
    bench_list_rewrite(base, runs);
    bench_batch(base, batch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    code = 1;
  }
  run({"rm", "-rf", "--", base});
  return code;
}
