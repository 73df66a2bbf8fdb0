// qorva-scan: the single-file check of the console on the command line.
//   qorva-scan [--json] FILE...   one verdict per file; exit 0 all safe, 1 any threat, 2 usage
//   qorva-scan --features FILE    the file's feature vector as one JSON array (null when absent)
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engines.h"
#include "common/log.h"
#include "engines/ai_detector.h"
#include "engines/file_facts.h"
#include "engines/hash_database.h"
#include "engines/verdict.h"
#include "platform/install_paths.h"

namespace {

constexpr int EXIT_ALL_SAFE = 0;
constexpr int EXIT_THREAT = 1;
constexpr int EXIT_USAGE = 2;

int usage(const char* why) {
  std::fprintf(stderr,
               "qorva-scan: %s\n"
               "usage: qorva-scan [--json] FILE...\n"
               "       qorva-scan --features FILE\n",
               why);
  return EXIT_USAGE;
}

// Paths need not be UTF-8; a JSON text must be, so bad bytes become U+FFFD there.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void put_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

int print_features(const qorva::InstallPaths& paths, const std::string& file) {
  // The detector gives the installed feature count whether or not its model loads.
  qorva::AIDetector detector(paths.model, paths.config);
  nlohmann::ordered_json out = nullptr;
  if (detector.feature_count_usable()) {
    qorva::FileFacts facts = qorva::read_file_facts(file, detector.feature_count());
    if (facts.features) out = *facts.features;
  }
  put_line(dump(out));
  return EXIT_ALL_SAFE;
}

int scan_files(const qorva::InstallPaths& paths, const std::vector<std::string>& files, bool json) {
  qorva::Engines engines;
  qorva::init_databases(engines, paths.virus_db, paths.white_db);
  qorva::init_ai_detector(engines, paths.model, paths.config);
  int status = EXIT_ALL_SAFE;
  for (const std::string& file : files) {
    const qorva::DetectResult r = qorva::detect_file(engines, file);
    if (!r.safe) status = EXIT_THREAT;
    if (json) {
      nlohmann::ordered_json line;
      line["path"] = file;
      line["safe"] = r.safe;
      line["score"] = r.score;
      line["message"] = r.message;
      put_line(dump(line));
    } else {
      put_line(file + ": " + r.message);
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool features = false;
  bool options_done = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        options_done = true;
      } else if (arg == "--json") {
        json = true;
      } else if (arg == "--features") {
        features = true;
      } else {
        return usage(("unknown option " + std::string(arg)).c_str());
      }
      continue;
    }
    files.emplace_back(arg);
  }
  if (files.empty()) return usage("no file given");
  if (features && (json || files.size() != 1)) return usage("--features takes one file alone");

  try {
    // Standard output carries the results; the engines' lines go to standard error.
    qorva::set_log_sink(qorva::stderr_log_sink());
    const qorva::InstallPaths paths = qorva::InstallPaths::under(qorva::install_root());
    const int status = features ? print_features(paths, files[0]) : scan_files(paths, files, json);
    std::fflush(stdout);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qorva-scan: %s\n", e.what());
    return EXIT_USAGE;
  }
}
