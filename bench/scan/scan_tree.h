#pragma once
// The folder the scan benchmark scans, and the black list that names some of its files.
//
// The tree holds ".exe", ".dll" and ".sys" files of 1 KiB to 2 MiB: random bytes with a little
// text, some of them PE-like (an "MZ" header, a PE signature and section table, then pages of
// code-like bytes, strings and padding). Every byte comes from the seed, so a given setup makes
// the same tree on every machine. The model of the demo install flags none of these files: a
// file without "MZ" can never score above 0.5, and a PE-like file's head is half zeros.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/digest.h"

namespace qorva::bench {

struct TreeSetup {
  size_t files = 10000;
  uint64_t bytes = 1200000000;  // aimed at; the sizes land within a few percent of it
  size_t threats = 50;          // files whose digests the black list holds
  size_t digests = 100000;      // entries of the black list, the threats' among them
  uint64_t seed = 20240601;
  unsigned threads = 8;
  bool sync = true;  // each file on disk before the scan, so no write-back runs during it
};

// Reads one tree option at args[i] ("--files N", "--gb G", "--threats T", "--digests D",
// "--seed S"), moving i past its value; false when args[i] is none of them. Throws
// std::invalid_argument for a bad value.
bool parse_tree_option(const std::vector<std::string>& args, size_t& i, TreeSetup& setup);
// Throws std::invalid_argument for a setup no tree can meet (no files, more threats than files
// or than digests).
void check_tree_setup(const TreeSetup& setup);
inline constexpr const char* TREE_OPTIONS_USAGE =
    "[--files N] [--gb G] [--threats T] [--digests D] [--seed S]";

struct Tree {
  std::filesystem::path root;
  size_t files = 0;
  uint64_t bytes = 0;
  size_t pe_like = 0;
  std::array<size_t, 3> by_extension{};   // .exe, .dll, .sys
  std::vector<std::string> threat_paths;  // sorted
  std::vector<Sha256Digest> threat_digests;
};

inline constexpr const char* TREE_EXTENSIONS[] = {".exe", ".dll", ".sys"};

// Writes the tree below root (made; it must not exist yet). Throws std::invalid_argument for a
// bad setup, std::runtime_error when a file cannot be written.
Tree make_tree(const std::filesystem::path& root, const TreeSetup& setup);

// The black list as our JSON list ({"file_hashes": [...]}, upper-case hex) and the same digests
// as a ClamAV hash database (DIGEST:*:Name:73): setup.digests entries, the tree's threats spread
// among random ones. Throws std::runtime_error when a file cannot be written.
void write_black_lists(const Tree& tree, const TreeSetup& setup, const std::filesystem::path& json,
                       const std::filesystem::path& hsb);

}  // namespace qorva::bench
