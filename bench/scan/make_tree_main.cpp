// bench_scan_tree: writes the scan benchmark's tree and black lists into a new folder, to look
// at or to scan by hand:
//   bench_scan_tree DIR [--files N] [--gb G] [--threats T] [--digests D] [--seed S]
// DIR/tree (the files), DIR/list.json and DIR/list.hsb (the black list), DIR/threats.txt (the
// listed files' paths, one a line).
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/scan/scan_tree.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using qorva::bench::TreeSetup;
  const std::vector<std::string> args(argv + 1, argv + argc);
  TreeSetup setup;
  std::string dir;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      if (qorva::bench::parse_tree_option(args, i, setup)) continue;
      if (!dir.empty() || args[i].rfind("-", 0) == 0) throw std::invalid_argument(args[i]);
      dir = args[i];
    }
    if (dir.empty()) throw std::invalid_argument("no folder given");
    qorva::bench::check_tree_setup(setup);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scan_tree: %s\nusage: bench_scan_tree DIR %s\n", e.what(),
                 qorva::bench::TREE_OPTIONS_USAGE);
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    fs::create_directories(dir);
    const auto tree = qorva::bench::make_tree(fs::path(dir) / "tree", setup);
    qorva::bench::write_black_lists(tree, setup, fs::path(dir) / "list.json",
                                    fs::path(dir) / "list.hsb");
    std::ofstream out(fs::path(dir) / "threats.txt");
    for (const auto& p : tree.threat_paths) out << p << '\n';
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu files (%zu PE-like), %.3f GB, %zu listed among %zu digests, in %.1f s\n",
                tree.files, tree.pe_like, static_cast<double>(tree.bytes) / 1e9,
                tree.threat_paths.size(), setup.digests, s);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scan_tree: %s\n", e.what());
    return 1;
  }
}
