/*
 * Writes a reproducible tree of synthetic files and the black lists that name some of them.
 * make_tree fixes extensions, listed files and the size plan up front; worker threads then draw
 * file numbers from a shared counter, fill a buffer, write it out and hash it if the file is
 * listed. Contents depend on the seed and the file number, not on which thread did the work.
 * write_black_lists takes the resulting Tree, so it runs second, and mixes the real digests with
 * random ones.
 */
#include "bench/scan/scan_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/file_ops.h"

namespace qorva::bench {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t MIN_FILE = 1024;
constexpr uint64_t SPLIT = 256 * 1024;  // small files below, large ones above
constexpr uint64_t MAX_FILE = 2 * 1024 * 1024;
constexpr size_t FILES_PER_FOLDER = 100;
constexpr size_t FOLDERS_PER_PARENT = 10;
constexpr double PE_SHARE = 0.4;
// The console's quick scan stops adding extensions once more than 5000 paths are collected,
// tested after each extension; with at most 5000 .exe and .dll together it also collects .sys.
constexpr size_t EXE_DLL_MAX = 5000;
constexpr size_t PE_HEADER = 1024;
constexpr size_t PAGE = 4096;

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**: fast enough to fill a gigabyte in well under a second per thread.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    // splitmix advances the seed it is given by reference, so the four words of state differ.
    for (auto& s : s_) s = splitmix(seed);
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  uint64_t below(uint64_t n) { return next() % n; }
  void fill(uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint64_t v = next();
      std::memcpy(p + i, &v, 8);
    }
    // The last one to seven bytes take part of one more value.
    if (i < n) {
      const uint64_t v = next();
      std::memcpy(p + i, &v, n - i);
    }
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

double log_uniform_mean(double lo, double hi) {
  // An empty range would give 0 / 0, so it returns its lower end.
  return hi > lo ? (hi - lo) / std::log(hi / lo) : lo;
}

// Small files are log-uniform in [MIN_FILE, small_hi], large ones uniform in [SPLIT, MAX_FILE];
// the share of large ones (or a lower small_hi) sets the mean size.
struct SizePlan {
  double small_hi = SPLIT;
  double large_share = 0;
};

SizePlan plan_sizes(double mean) {
  const double small_mean = log_uniform_mean(MIN_FILE, SPLIT);
  const double large_mean = (SPLIT + MAX_FILE) / 2.0;
  SizePlan plan;
  if (mean <= small_mean) {
    double lo = MIN_FILE, hi = SPLIT;
    // The mean grows with the upper end, so halving the interval closes in on the end that gives
    // the wanted mean. A mean below MIN_FILE drives it down to MIN_FILE, and the files then come
    // out at that minimum.
    for (int i = 0; i < 60; ++i) {
      const double mid = (lo + hi) / 2;
      (log_uniform_mean(MIN_FILE, mid) < mean ? lo : hi) = mid;
    }
    plan.small_hi = hi;
  } else {
    // Solves mean = (1 - share) * small_mean + share * large_mean. The small mean is about 47,090
    // bytes and the large one 1,179,648, so a mean of 100,000 gives a share near 0.047. Above the
    // large mean the share stays at 1 and the tree falls short of the asked size.
    plan.large_share = std::min(1.0, (mean - small_mean) / (large_mean - small_mean));
  }
  return plan;
}

uint64_t file_size(size_t i, const SizePlan& plan, Rng& rng) {
  // Large files evenly spread, so the total stays close to the aim.
  const double p = plan.large_share;
  // True when the running total of large files passes a whole number: with p = 0.25, files 3, 7,
  // 11 and so on are large.
  const bool large = std::floor((i + 1) * p) > std::floor(i * p);
  if (large) return SPLIT + rng.below(MAX_FILE - SPLIT + 1);
  // Uniform in the logarithm: a draw of 0.5 with small_hi at 256 KiB gives 16 KiB, the geometric
  // middle of 1 KiB and 256 KiB.
  const double size = MIN_FILE * std::exp(rng.unit() * std::log(plan.small_hi / MIN_FILE));
  return std::clamp<uint64_t>(static_cast<uint64_t>(size), MIN_FILE, MAX_FILE);
}

constexpr const char* WORDS[] = {
    "kernel32.dll",
    "user32.dll",
    "advapi32.dll",
    "msvcrt.dll",
    "ntdll.dll",
    "GetProcAddress",
    "LoadLibraryW",
    "CreateFileW",
    "ReadFile",
    "WriteFile",
    "CloseHandle",
    "VirtualAlloc",
    "VirtualFree",
    "RegOpenKeyExW",
    "RegQueryValueExW",
    "MessageBoxW",
    "ExitProcess",
    "GetModuleHandleW",
    "HeapAlloc",
    "HeapFree",
    "GetLastError",
    "SetLastError",
    "InitializeCriticalSection",
    "Sleep",
    "GetTickCount",
    "memcpy",
    "strlen",
    "_initterm",
    "__getmainargs",
    "QueryPerformanceCounter",
    "C:/Windows/System32",
    "Microsoft Corporation",
    "version 10.0.19041",
    ".text",
    ".rdata",
};

// Identifiers separated by NULs, the rest zeros, like a string table.
void put_strings(uint8_t* p, size_t n, Rng& rng) {
  size_t at = 0;
  while (true) {
    const char* w = WORDS[rng.below(std::size(WORDS))];
    const size_t len = std::strlen(w);
    // Stops at the first word that does not fit with its NUL, even if a shorter one would.
    if (at + len + 1 > n) break;
    std::memcpy(p + at, w, len);
    p[at + len] = 0;
    at += len + 1;
  }
  std::memset(p + at, 0, n - at);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A DOS header, stub, PE signature, file header and section table, then pages of code-like
// random bytes, a string table and zero padding.
void fill_pe(uint8_t* p, size_t n, size_t index, Rng& rng) {
  // The buffer still holds the worker's previous file, so the header area is cleared before single
  // fields are set.
  std::memset(p, 0, std::min(n, PE_HEADER));
  p[0] = 'M';
  p[1] = 'Z';
  put32(p + 0x3C, 0x80);
  static const char STUB[] =
      "\x0e\x1f\xba\x0e\x00\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21"
      "This program cannot be run in DOS mode.\r\r\n$";
  // 57 bytes without the closing NUL, which fit between 0x40 and the PE signature at 0x80.
  std::memcpy(p + 0x40, STUB, sizeof STUB - 1);
  uint8_t* pe = p + 0x80;
  std::memcpy(pe, "PE\0\0", 4);
  // Gives 3 to 7 sections; NAMES has seven entries, so the upper bound must not grow without it.
  const uint16_t sections = static_cast<uint16_t>(3 + rng.below(5));
  put16(pe + 4, 0x8664);
  put16(pe + 6, sections);
  put32(pe + 8, static_cast<uint32_t>(rng.next()));
  put16(pe + 20, 0xF0);
  put16(pe + 22, 0x22);
  put16(pe + 24, 0x20B);
  static const char* NAMES[] = {".text", ".rdata", ".data", ".pdata", ".rsrc", ".reloc", ".tls"};
  // The table follows the 24 bytes of signature and file header and the 0xF0 bytes announced at pe
  // + 20; the two values have to agree.
  uint8_t* table = pe + 24 + 0xF0;
  for (uint16_t s = 0; s < sections; ++s) {
    std::memcpy(table + 40 * s, NAMES[s], std::strlen(NAMES[s]));
    put32(table + 40 * s + 8, static_cast<uint32_t>(PAGE * (1 + rng.below(64))));
  }
  // The file's own number keeps even header-only files distinct.
  std::memcpy(p + 0x28, &index, sizeof index);
  // A full page is 2048 random bytes, 512 of strings and 1536 zeros, and the last one is cut
  // short: a 4000-byte file has 2976 bytes here, so 2048, 512 and 416. A file of exactly PE_HEADER
  // bytes skips the loop.
  for (size_t page = PE_HEADER; page < n; page += PAGE) {
    const size_t len = std::min(PAGE, n - page);
    uint8_t* q = p + page;
    rng.fill(q, std::min<size_t>(len, 2048));
    if (len > 2048) put_strings(q + 2048, std::min<size_t>(len - 2048, 512), rng);
    if (len > 2560) std::memset(q + 2560, 0, len - 2560);
  }
}

// Random bytes with a little text every page; never "MZ" at the start.
void fill_plain(uint8_t* p, size_t n, size_t index, Rng& rng) {
  rng.fill(p, n);
  for (size_t at = PE_HEADER; at + 256 <= n; at += PAGE) put_strings(p + at, 256, rng);
  if (p[0] == 'M') p[0] = 'm';
  // Written last so that nothing overwrites it: two plain files of equal size differ at least in
  // their file number.
  std::memcpy(p + n - sizeof index, &index, sizeof index);
}

void write_all(const fs::path& path, const uint8_t* p, size_t n, bool sync) {
  // O_EXCL makes an existing file an error instead of overwriting it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    done += static_cast<size_t>(w);
  }
  // A plain & evaluates both sides, so the descriptor is closed even when the sync failed.
  const bool ok = (!sync || ::fdatasync(fd) == 0) & (::close(fd) == 0);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

std::string numbered(const char* prefix, size_t n, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%0*zu", prefix, width, n);
  return buf;
}

fs::path file_path(const fs::path& root, size_t i, const char* ext) {
  // File 1234 is in leaf folder 12 and becomes d01/s02/f001234 plus its extension.
  const size_t leaf = i / FILES_PER_FOLDER;
  return root / numbered("d", leaf / FOLDERS_PER_PARENT, 2) /
         numbered("s", leaf % FOLDERS_PER_PARENT, 2) / (numbered("f", i, 6) + ext);
}

}  // namespace

bool parse_tree_option(const std::vector<std::string>& args, size_t& i, TreeSetup& setup) {
  const std::string& a = args[i];
  if (a != "--files" && a != "--gb" && a != "--threats" && a != "--digests" && a != "--seed") {
    return false;
  }
  if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
  // Moves the caller's index onto the value, so its loop goes on with the next option.
  const std::string& v = args[++i];
  if (a == "--gb") {
    const double gb = std::stod(v);
    // Written as a negation so that NaN is refused too.
    if (!(gb > 0)) throw std::invalid_argument("--gb must be positive");
    setup.bytes = static_cast<uint64_t>(gb * 1e9);
    return true;
  }
  const uint64_t n = std::stoull(v);
  if (a == "--files") setup.files = n;
  if (a == "--threats") setup.threats = n;
  if (a == "--digests") setup.digests = n;
  if (a == "--seed") setup.seed = n;
  return true;
}

void check_tree_setup(const TreeSetup& setup) {
  if (setup.files == 0) throw std::invalid_argument("--files must be at least 1");
  if (setup.threats > setup.files) throw std::invalid_argument("more threats than files");
  // Listed files take up places among the digests, so there must be at least as many digests.
  if (setup.threats > setup.digests) throw std::invalid_argument("more threats than digests");
}

Tree make_tree(const fs::path& root, const TreeSetup& setup) {
  check_tree_setup(setup);
  if (fs::exists(root)) throw std::runtime_error(root.string() + " exists already");
  const size_t n = setup.files;
  Tree tree;
  tree.root = root;
  tree.files = n;

  // Extensions shuffled through the folders.
  const size_t exe = std::min(n / 3, EXE_DLL_MAX / 2);
  std::vector<uint8_t> ext(n, 2);
  std::fill(ext.begin(), ext.begin() + static_cast<std::ptrdiff_t>(exe), 0);
  std::fill(ext.begin() + static_cast<std::ptrdiff_t>(exe),
            ext.begin() + static_cast<std::ptrdiff_t>(2 * exe), 1);
  std::shuffle(ext.begin(), ext.end(), std::mt19937_64(setup.seed));
  for (uint8_t e : ext) ++tree.by_extension[e];

  // Listed files are spaced evenly, each near the middle of its stretch: 2 of 10 are numbers 2 and
  // 7. With no more threats than files the places are distinct.
  std::vector<bool> threat(n, false);
  for (size_t k = 0; k < setup.threats; ++k)
    threat[k * n / setup.threats + n / setup.threats / 2] = true;

  // Made before the workers start, since write_all does not create folders.
  for (size_t leaf = 0; leaf * FILES_PER_FOLDER < n; ++leaf) {
    fs::create_directories(file_path(root, leaf * FILES_PER_FOLDER, "").parent_path());
  }

  const SizePlan plan = plan_sizes(static_cast<double>(setup.bytes) / static_cast<double>(n));
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<size_t> pe_like{0};
  std::mutex threats_lock;
  std::vector<std::pair<std::string, Sha256Digest>> found;
  std::mutex error_lock;
  std::string error;
  {
    // The inner scope joins the workers at its end, so the code after it can read error and found
    // without their locks.
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < std::max(1u, setup.threads); ++t) {
      workers.emplace_back([&] {
        std::vector<uint8_t> buf(MAX_FILE);
        for (size_t i = next++; i < n; i = next++) {
          try {
            // A generator per file, seeded from its number, keeps the contents the same whatever
            // the thread count.
            Rng rng(setup.seed * 0x100000001B3ull + i);
            const size_t size = file_size(i, plan, rng);
            const bool pe = rng.unit() < PE_SHARE;
            if (pe) {
              fill_pe(buf.data(), size, i, rng);
              ++pe_like;
            } else {
              fill_plain(buf.data(), size, i, rng);
            }
            const fs::path path = file_path(root, i, TREE_EXTENSIONS[ext[i]]);
            write_all(path, buf.data(), size, setup.sync);
            bytes += size;
            if (threat[i]) {
              const Sha256Digest d =
                  sha256(std::string_view(reinterpret_cast<const char*>(buf.data()), size));
              std::lock_guard lock(threats_lock);
              found.emplace_back(path.string(), d);
            }
          } catch (const std::exception& e) {
            std::lock_guard lock(error_lock);
            if (error.empty()) error = e.what();
            // Pushes the counter to the end so that the other workers stop after the file they are
            // on; the first error is the one reported.
            next = n;
          }
        }
      });
    }
  }
  if (!error.empty()) throw std::runtime_error(error);
  // The workers add in no fixed order; sorting the pairs makes the lists repeatable and keeps a
  // path and its digest at the same index.
  std::sort(found.begin(), found.end());
  for (auto& [path, digest] : found) {
    tree.threat_paths.push_back(path);
    tree.threat_digests.push_back(digest);
  }
  tree.bytes = bytes;
  tree.pe_like = pe_like;
  return tree;
}

void write_black_lists(const Tree& tree, const TreeSetup& setup, const fs::path& json,
                       const fs::path& hsb) {
  Rng rng(setup.seed ^ 0xB1AC4115ull);
  const size_t count = std::max(setup.digests, tree.threat_digests.size());
  const size_t listed = tree.threat_digests.size();
  std::string j = "{\"file_hashes\": [\n";
  std::string h;
  j.reserve(count * 70);
  h.reserve(count * 96);
  size_t k = 0;
  for (size_t i = 0; i < count; ++i) {
    Sha256Digest d;
    // Spreads the real digests evenly: 2 among 10 are at 0 and 5. As count is not below listed,
    // the places are distinct and all are used; testing k < listed first also avoids a division by
    // zero when nothing is listed.
    if (k < listed && i == k * count / listed) {
      d = tree.threat_digests[k++];
    } else {
      rng.fill(d.data(), d.size());
    }
    const std::string hex = hex_upper(d);
    // JSON allows no comma after the last entry.
    j += "  \"" + hex + (i + 1 < count ? "\",\n" : "\"\n");
    h += hex + ":*:Qorva.Bench." + std::to_string(i) + ":73\n";
  }
  j += "]}\n";
  auto write = [](const std::string& path, const std::string& text) {
    if (Result<> written = write_file_atomic(path, text); !written.ok()) {
      throw std::runtime_error(written.error().message());
    }
  };
  write(json.string(), j);
  write(hsb.string(), h);
}

}  // namespace qorva::bench
