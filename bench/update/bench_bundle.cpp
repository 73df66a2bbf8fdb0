// Bundle benchmarks, each against a peer in the same run:
//  - convert: qorva-bundle build of a feed of N digests (default 10 million) into a signed
//    bundle, against `sort -u` of the same feed (LC_ALL=C), with the peak memory of both;
//  - delta: a day's change of C digests (default 5,000: half added, half removed) as a delta
//    bundle, its size; and its apply over the unpacked full content, against `cp` of the list
//    file it writes.
//   bench_bundle QORVA_BUNDLE [--digests N] [--changes C]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/scan/programs.h"
#include "platform/digest.h"
#include "platform/signature.h"
#include "update/bundle.h"
#include "update/list_text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using qorva::bench::Finished;

// A program with its standard output going to `out`, in the C locale: wall time and peak
// resident memory.
Finished run(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  qorva::bench::Launch launch;
  launch.argv = argv;
  launch.env["LC_ALL"] = "C";
  launch.out = out;
  return qorva::bench::run_program(launch);
}

std::string hex_of(const qorva::Sha256Digest& d, bool lower) {
  std::string h = qorva::hex_upper(d);
  if (lower) {
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return h;
}

void write_feed(const fs::path& path, const std::vector<qorva::Sha256Digest>& digests) {
  std::ofstream f(path, std::ios::binary);
  std::string buffer;
  buffer.reserve(size_t{8} << 20);
  for (size_t i = 0; i < digests.size(); ++i) {
    // Feeds come from everyday tools: lower case, and now and then a name.
    buffer += hex_of(digests[i], true);
    if (i % 16 == 0) buffer += ":1024:Sample." + std::to_string(i);
    buffer += '\n';
    if (buffer.size() > (size_t{8} << 20)) {
      f << buffer;
      buffer.clear();
    }
  }
  f << buffer;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void engine_folder(const fs::path& dir) {
  write_text(dir / "Brelm Model.onnx", "a model");
  write_text(dir / "Brelm Model setup.json", "[\"size\"]\n");
}

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_bundle: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: bench_bundle QORVA_BUNDLE [--digests N] [--changes C]");
  const std::string tool = argv[1];
  size_t count = 10'000'000, changes = 5'000;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--digests") == 0) count = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--changes") == 0) changes = std::stoull(argv[i + 1]);
  }
  std::string tmpl = (fs::temp_directory_path() / "qorva-bench-bundle-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) fail("no temporary folder");
  const fs::path dir = tmpl;

  std::printf("== %zu digests: feed into a signed bundle\n", count);
  std::vector<qorva::Sha256Digest> digests(count);
  std::mt19937_64 rng(7);
  for (auto& d : digests) {
    for (size_t i = 0; i < d.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(d.data() + i, &v, 8);
    }
  }
  const fs::path feed = dir / "feed.txt";
  write_feed(feed, digests);
  engine_folder(dir / "Engine");
  const qorva::Result<qorva::KeyPair> pair = qorva::generate_key_pair();
  if (!pair.ok()) fail(pair.error().message());
  const qorva::Result<qorva::PublicKey> pub = qorva::read_public_key(pair->public_pem);
  const fs::path key = dir / (pub->id + ".key");
  write_text(key, pair->private_pem);
  write_text(dir / "keys" / (pub->id + ".pub"), pair->public_pem);
  // The feed read once before the timed runs, so both start from the page cache.
  run({"cat", feed.string()});

  const fs::path v1 = dir / "v1.qorva-bundle";
  const Finished ours =
      run({tool, "build", "--key", key.string(), "--content-version", "1", "--black-text",
           feed.string(), (dir / "Engine").string(), v1.string()});
  if (ours.exit_code != 0) fail("qorva-bundle build failed");
  const Finished peer = run({"sort", "-u", feed.string()}, (dir / "sorted.txt").string());
  std::printf("qorva-bundle build  %7.2f s  %6ld MiB peak\n", ours.seconds, ours.max_rss_kb / 1024);
  std::printf("sort -u             %7.2f s  %6ld MiB peak\n", peer.seconds, peer.max_rss_kb / 1024);
  std::printf("ratio (ours / sort -u): %.2f; goal: < 10 s and < 1536 MiB\n",
              ours.seconds / peer.seconds);
  fs::remove(dir / "sorted.txt");

  std::printf("== a day's delta: %zu changes to the list of %zu\n", changes, count);
  std::vector<qorva::Sha256Digest> next(digests.begin() + changes / 2, digests.end());
  for (size_t i = 0; i < changes - changes / 2; ++i) {
    qorva::Sha256Digest d;
    for (size_t j = 0; j < d.size(); j += 8) {
      const uint64_t v = rng();
      std::memcpy(d.data() + j, &v, 8);
    }
    next.push_back(d);
  }
  digests.clear();
  digests.shrink_to_fit();
  const fs::path feed2 = dir / "feed2.txt";
  write_feed(feed2, next);
  next.clear();
  next.shrink_to_fit();
  fs::remove(feed);
  const fs::path v2 = dir / "v2-delta.qorva-bundle";
  const Finished delta =
      run({tool, "build", "--key", key.string(), "--content-version", "2", "--black-text",
           feed2.string(), "--base", v1.string(), (dir / "Engine").string(), v2.string()});
  if (delta.exit_code != 0) fail("the delta's build failed");
  std::printf(
      "delta build         %7.2f s; the delta is %ju bytes (goal: < 200 KB), the full "
      "bundle %ju\n",
      delta.seconds, static_cast<uintmax_t>(fs::file_size(v2)),
      static_cast<uintmax_t>(fs::file_size(v1)));

  const std::string keys = (dir / "keys").string();
  qorva::Result<qorva::VerifiedBundle> full = qorva::verify_bundle(v1.string(), keys);
  if (!full.ok()) fail(full.error().message());
  const fs::path installed = dir / "installed";
  if (!qorva::unpack_bundle(*full, installed.string()).ok()) fail("the unpack failed");
  const auto apply_start = Clock::now();
  qorva::Result<qorva::VerifiedBundle> d = qorva::verify_bundle(v2.string(), keys);
  if (!d.ok()) fail(d.error().message());
  const qorva::Result<> applied =
      qorva::apply_delta(*d, installed.string(), (dir / "applied").string());
  const double apply_seconds = seconds_since(apply_start);
  if (!applied.ok()) fail(applied.error().message());
  const std::string list = qorva::member_location(installed.string(), qorva::ENGINE_BLACK_LIST);
  const Finished cp = run({"cp", list, (dir / "copy.json").string()});
  std::printf("delta verify+apply  %7.2f s (goal: < 1 s)\n", apply_seconds);
  std::printf("cp of the list      %7.2f s\n", cp.seconds);
  std::printf("ratio (apply / cp): %.2f\n", apply_seconds / cp.seconds);
  fs::remove_all(dir);
  return 0;
}
