// qorva-scan: the engines and the scan core on the command line, for servers and scripts.
//   qorva-scan [--json] [--all-files] [--follow-links] [--jobs N] [--model on|off] PATH...
//       files get a verdict
//       line each, folders are scanned like the console's custom scan and each threat is one line
//   qorva-scan --features FILE    the file's feature vector as one JSON array (null when absent)
// Exit status: 0 nothing found, 1 a threat, 2 usage, a broken install or anything left unchecked.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "common/user_texts.h"
#include "engines/ai_detector.h"
#include "engines/check.h"
#include "engines/file_facts.h"
#include "engines/hash_database.h"
#include "engines/verdict.h"
#include "platform/digest.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/standard_streams.h"
#include "platform/tree_walk.h"
#include "profile/settings.h"
#include "scan/collect.h"
#include "scan/scan_run.h"
#include "update/content_store.h"

namespace qorva {
namespace {

constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_THREAT = 1;
constexpr int EXIT_ERROR = 2;
constexpr int MAX_JOBS = 64;
constexpr size_t EXTENSION_COUNT = std::size(SCAN_EXTENSIONS);
// A progress line redrawn more often than this only flickers.
constexpr auto PROGRESS_STEP = std::chrono::milliseconds(250);

constexpr const char* USAGE =
    "usage: qorva-scan [--json] [--all-files] [--follow-links] [--jobs N] [--model on|off] "
    "PATH...\n"
    "       qorva-scan --features FILE\n";

constexpr const char* HELP =
    "Checks files and folders with the QORVA engines: the white list, the .msi rule, the black\n"
    "list and the model.\n"
    "\n"
    "A FILE gets one line, \"PATH: verdict\", or \"PATH: not checked (reason)\" when it cannot be\n"
    "checked. A FOLDER is searched for .exe, .dll, .sys, .com, .scr and .msi files of 1024 bytes\n"
    "to 50 MiB, and each threat found is one line, \"PATH: threat (engine: tag)\"; a summary and,\n"
    "on a terminal, the progress go to standard error. Links to files inside a folder are not\n"
    "followed (a link may name any file of the machine): they are counted in the summary. A link\n"
    "named as a PATH is followed.\n"
    "\n"
    "  --json          one JSON object per line instead, and the summary as the last one\n"
    "  --all-files     in folders, every file, not only the six extensions\n"
    "  --follow-links  in folders, check the files that links name too\n"
    "  --jobs N        files a folder scan checks at once, 1 to 64 (default 8)\n"
    "  --model on|off  use the model or judge by the lists alone; without it, the AI detection\n"
    "                  setting the user saved in the console (on when none is saved)\n"
    "  --features FILE the file's feature vector as one JSON array (null when absent)\n"
    "  --help          this text\n"
    "  --version       the version\n"
    "\n"
    "The verdicts are in Chinese under a Chinese locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG)\n"
    "and in English otherwise; --json values are the same under every locale.\n"
    "\n"
    "Exit status: 0 nothing found, 1 a threat found, 2 a usage error, engines that could not be\n"
    "loaded, or a path or file that could not be checked (unless a threat was found).\n";

int usage(const std::string& why) {
  write_stream(stderr, "qorva-scan: " + why + "\n" + USAGE);
  return EXIT_ERROR;
}

struct Options {
  bool json = false;
  bool features = false;
  bool all_files = false;
  bool follow_links = false;
  int jobs = SCAN_WORKERS;
  std::optional<bool> model;         // --model; absent: the saved setting
  Language language = Language::en;  // of the verdict lines, from the locale
  std::vector<std::string> paths;
};

// The options, or the exit status when the command line is answered without a scan.
struct Parsed {
  Options options;
  std::optional<int> exit;
};

std::optional<int> parse_jobs(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > MAX_JOBS)
    return std::nullopt;
  return n;
}

// The value of an option given as "--name value" (taking the next argument) or "--name=value";
// absent when the command line ends before it.
std::optional<std::string_view> option_value(std::string_view arg, std::string_view name, int& i,
                                             int argc, char** argv) {
  if (arg.size() > name.size()) return arg.substr(name.size() + 1);
  if (i + 1 == argc) return std::nullopt;
  return argv[++i];
}

Parsed parse(int argc, char** argv) {
  Parsed p;
  Options& o = p.options;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      o.paths.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      write_stream(stdout, USAGE);
      write_stream(stdout, HELP);
      p.exit = EXIT_CLEAN;
      return p;
    } else if (arg == "--version") {
      write_stream(stdout, "qorva-scan " QORVA_VERSION "\n");
      p.exit = EXIT_CLEAN;
      return p;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--features") {
      o.features = true;
    } else if (arg == "--all-files") {
      o.all_files = true;
    } else if (arg == "--follow-links") {
      o.follow_links = true;
    } else if (arg == "--model" || arg.starts_with("--model=")) {
      const std::optional<std::string_view> value = option_value(arg, "--model", i, argc, argv);
      if (!value) {
        p.exit = usage("--model needs on or off");
        return p;
      }
      if (value != "on" && value != "off") {
        p.exit = usage("--model takes on or off, not '" + std::string(*value) + "'");
        return p;
      }
      o.model = value == "on";
    } else if (arg == "--jobs" || arg.starts_with("--jobs=")) {
      const std::optional<std::string_view> value = option_value(arg, "--jobs", i, argc, argv);
      if (!value) {
        p.exit = usage("--jobs needs a number");
        return p;
      }
      const auto jobs = parse_jobs(*value);
      if (!jobs) {
        p.exit = usage("--jobs takes a number from 1 to " + std::to_string(MAX_JOBS) + ", not '" +
                       std::string(*value) + "'");
        return p;
      }
      o.jobs = *jobs;
    } else {
      p.exit = usage("unknown option " + std::string(arg));
      return p;
    }
  }
  if (o.paths.empty()) {
    p.exit = usage("no path given");
  } else if (o.features && (o.json || o.all_files || o.follow_links || o.paths.size() != 1)) {
    p.exit = usage("--features takes one file alone");
  }
  return p;
}

// Paths need not be UTF-8; a JSON text must be, so bad bytes become U+FFFD there.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Every line the program writes goes through here, so a progress line on the terminal is erased
// before a result or an engine's line takes its place, and lines of several threads stay whole.
class Output {
 public:
  explicit Output(bool progress) : progress_(progress), log_(stderr_log_sink()) {}

  // A result line on standard output; a path holding a line break or a terminal escape
  // cannot forge another line.
  void result(const std::string& text) {
    const std::string line = escape_control_characters(text);
    std::lock_guard lock(mutex_);
    _erase();
    write_stream(stdout, line + "\n");
    if (progress_) std::fflush(stdout);  // the terminal shows both streams in their order
  }
  // A log line (the engines' and our notes, all through the log) on standard error.
  void log(std::string_view line) {
    std::lock_guard lock(mutex_);
    _erase();
    log_(line);
  }
  // Redraws the progress line; `force` draws even when the last one is recent.
  void progress(const std::string& text, bool force = false) {
    if (!progress_) return;
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!force && shown_ && now - drawn_ < PROGRESS_STEP) return;
    write_stream(stderr, "\r\033[K" + text);
    shown_ = true;
    drawn_ = now;
  }
  void end_progress() {
    std::lock_guard lock(mutex_);
    _erase();
  }

 private:
  void _erase() {
    if (!shown_) return;
    write_stream(stderr, "\r\033[K");
    shown_ = false;
  }

  const bool progress_;
  const LogSink log_;
  std::mutex mutex_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point drawn_{};
};

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Whether the folder itself can be listed (one entry is enough).
bool listable(const std::string& folder) {
  return walk_tree(
      folder, {}, [](const std::string&, std::string_view) { return false; }, [] { return true; });
}

// The words of the verdicts: under a Chinese locale the engines' own, as the console shows
// them; otherwise English. The --json values are the engines' own under every locale, and the
// program's own notes ("not checked (...)", the summary) are English under every locale.
std::string reason_words(CheckReason reason) {
  switch (reason) {
    case CheckReason::missing:
      return "no such file";
    case CheckReason::not_a_file:
      return "not a regular file";
    case CheckReason::unreadable:
      return "cannot be read";
    case CheckReason::cancelled:
      return "cancelled";
    case CheckReason::out_of_range:
      return "size out of range";
    case CheckReason::too_small:
      return "too small for the model";
    case CheckReason::model_off:
      return "AI engine not enabled";
    case CheckReason::model_switched_off:
      return "AI detection switched off";
    case CheckReason::model_failed:
      return "the model gave no score";
    case CheckReason::no_engines:
      return "no engine loaded";
    case CheckReason::none:
      break;
  }
  return "no verdict";
}

std::string threat_words(Language language, const std::string& label, const std::string& engine,
                         std::optional<double> score) {
  if (language == Language::zh) return label;
  if (engine == ENGINE_MSI) return "MSI file (flagged by rule)";
  if (engine == ENGINE_HASH_DB) return "black list match (SHA-256)";
  if (engine == ENGINE_HEURISTIC && score)
    return "AI detection (score: " + format_score(*score) + ")";
  return label;
}

// A file argument's verdict.
std::string verdict_words(Language language, const CheckResult& checked, const DetectResult& r) {
  if (language == Language::zh) return r.message;
  switch (checked.state) {
    case CheckState::white:
      return "white-listed";
    case CheckState::safe:
      return "safe (AI score: " + format_score(r.score) + ")";
    case CheckState::threat:
      if (checked.engine == ENGINE_HEURISTIC)
        return "threat (AI score: " + format_score(r.score) + ")";
      if (checked.engine == ENGINE_HASH_DB) return "threat (black list match)";
      return "threat (" + threat_words(language, checked.label, checked.engine, checked.score) +
             ")";
    case CheckState::lists_only:
      return "lists only (" + reason_words(checked.reason) + ")";
    case CheckState::not_checked:
    case CheckState::unreadable:
      break;
  }
  return "not checked (" + reason_words(checked.reason) + ")";
}

// What the folder scans of one command line found and left alone.
struct Tally {
  size_t counted = 0;
  size_t threats = 0;
  size_t out_of_range = 0;
  size_t unreadable = 0;
  size_t not_regular = 0;
  size_t gone = 0;
  size_t links_not_followed = 0;
  size_t folders_not_listed = 0;
  // A folder not listed, a failed run, or extensions the collection's cap left unsearched.
  bool incomplete = false;
};

class FolderListener : public ScanListener {
 public:
  FolderListener(Output& out, const Options& options, Tally& tally)
      : out_(out), options_(options), tally_(tally) {}

  void on_collected(size_t total) override {
    total_ = total;
    out_.progress("qorva-scan: " + plural(total, "path", "paths") + " to check", true);
  }
  void on_progress(int percent, int scanned, size_t total) override {
    out_.progress("qorva-scan: " + std::to_string(scanned) + " of " + std::to_string(total) +
                  " checked (" + std::to_string(percent) + "%), " +
                  plural(tally_.threats, "threat", "threats"));
  }
  bool wants_files() const override { return true; }
  void on_file(const std::string& path, SizeGate gate, const CheckResult* check) override {
    switch (gate) {
      case SizeGate::missing:
        ++tally_.gone;
        return;
      case SizeGate::not_regular:
        ++tally_.not_regular;
        return;
      case SizeGate::link:
        return;  // counted with the collection's, by the run
      case SizeGate::out_of_range:
        ++tally_.out_of_range;
        return;
      case SizeGate::counted:
        ++tally_.counted;
        if (check && check->state == CheckState::unreadable) {
          ++tally_.unreadable;
          log_plain("qorva-scan: not checked (cannot be read): " + path);
        }
        return;
    }
  }
  void on_threat(const ScanResult& r) override {
    ++tally_.threats;
    if (!options_.json) {
      out_.result(r.file_path + ": " +
                  threat_words(options_.language, r.threat_name, r.engine, r.score) +
                  " (engine: " + r.engine + ")");
      return;
    }
    nlohmann::ordered_json line;
    line["path"] = r.file_path;
    line["threat"] = r.threat_name;
    line["engine"] = r.engine;
    if (r.score) line["score"] = *r.score;
    if (r.sha256) line["sha256"] = ascii_lower(hex_upper(*r.sha256));
    out_.result(dump(line));
  }
  void on_error(const std::string& error) override { error_ = error; }

  size_t total() const { return total_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  Output& out_;
  const Options& options_;
  Tally& tally_;
  size_t total_ = 0;
  std::optional<std::string> error_;
};

// A line of an argument that was not checked; never a verdict of "safe".
void not_checked(Output& out, const Options& options, const std::string& path,
                 const std::string& why) {
  if (!options.json) {
    out.result(path + ": not checked (" + why + ")");
    return;
  }
  nlohmann::ordered_json line;
  line["path"] = path;
  line["checked"] = false;
  line["error"] = why;
  out.result(dump(line));
}

void scan_folder(const EngineHolder& engines, Output& out, const Options& options,
                 const std::string& folder, Tally& tally) {
  FolderListener listener(out, options, tally);
  ScanRunSettings settings;
  settings.collect.all_files = options.all_files;
  settings.collect.follow_links = options.follow_links;
  settings.workers = options.jobs;
  out.progress("qorva-scan: collecting " + folder, true);
  std::vector<std::string> not_searched;
  {
    ScanRun run(engines, std::move(settings), listener);
    run.start({folder});
    run.join();
    const ScanRun::Counters counters = run.counters();
    tally.links_not_followed += counters.links_not_followed;
    tally.folders_not_listed += counters.folders_not_listed;
    // A folder below it that could not be listed hides whatever it holds.
    if (counters.folders_not_listed) tally.incomplete = true;
    not_searched = run.extensions_not_searched();
  }
  out.end_progress();
  if (listener.error()) {
    tally.incomplete = true;
    not_checked(out, options, folder, "scan failed: " + *listener.error());
  } else if (listener.total() == 0 && !listable(folder)) {
    tally.incomplete = true;
    not_checked(out, options, folder, "folder cannot be listed");
  } else if (!not_searched.empty()) {
    // The collection stops adding extensions past the cap, as the console's scan does: what it
    // never searched was not checked.
    tally.incomplete = true;
    std::string skipped;
    for (const std::string& ext : not_searched) skipped += (skipped.empty() ? "" : ", ") + ext;
    log_plain("qorva-scan: " + folder + ": more than " + std::to_string(SCAN_COLLECTION_CAP) +
              " paths collected, so " + skipped +
              " files were not searched (--all-files searches " + "every file)");
  }
}

enum class FileOutcome { safe, threat, unchecked };

// One file argument: the single-file check's verdict line, unless the file could not be read (a
// verdict of "safe" means nothing without its bytes).
FileOutcome check_file(const EngineHolder& engines, Output& out, const Options& options,
                       const std::string& path) {
  CheckInput input;
  input.path = path;
  const CheckResult checked = check(engines, input, SINGLE_FILE_ORDER);
  const DetectResult r = detect_record(checked);
  if (r.safe && checked.state == CheckState::unreadable) {
    not_checked(out, options, path, "cannot be read");
    return FileOutcome::unchecked;
  }
  if (options.json) {
    nlohmann::ordered_json line;
    line["path"] = path;
    line["safe"] = r.safe;
    line["score"] = r.score;
    line["message"] = r.message;
    out.result(dump(line));
  } else {
    out.result(path + ": " + verdict_words(options.language, checked, r));
  }
  return r.safe ? FileOutcome::safe : FileOutcome::threat;
}

// Says which engines are missing; false when none at all could be loaded. A model switched off
// is not missing, but with both lists missing nothing is left to judge.
bool report_engines(const EngineSet& engines) {
  const VirusDatabase* virus = engines.virus_db.get();
  const WhiteDatabase* white = engines.white_db.get();
  const AIDetector* ai = engines.ai_detector.get();
  std::vector<std::string> missing;
  if (!virus || !virus->is_loaded) missing.emplace_back("black list");
  if (!white || !white->is_loaded) missing.emplace_back("white list");
  if (engines.model_switched_off) {
    log_plain("qorva-scan: the model is switched off; the lists alone judge (--model on uses it)");
  } else if (!ai || !ai->is_ready() || !ai->feature_count_usable()) {
    missing.emplace_back("model");
  }
  if (missing.empty()) return true;
  std::string names;
  for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
  if (missing.size() == 3 || (engines.model_switched_off && missing.size() == 2)) {
    log_plain("qorva-scan: no engine could be loaded (" + names + ")" +
              (engines.model_switched_off ? " and the model is switched off" : "") +
              "; nothing was checked");
    return false;
  }
  log_plain("qorva-scan: not loaded: " + names + "; checking without " +
            (missing.size() == 1 ? "it" : "them"));
  return true;
}

// Puts the log sink back when the output it writes to goes.
struct SinkGuard {
  explicit SinkGuard(LogSink sink) : previous(set_log_sink(std::move(sink))) {}
  ~SinkGuard() { set_log_sink(std::move(previous)); }
  SinkGuard(const SinkGuard&) = delete;
  SinkGuard& operator=(const SinkGuard&) = delete;
  LogSink previous;
};

// The AI detection setting the user saved in the console (only read); on when none is saved.
bool saved_model_switch() {
  return read_saved_settings(user_settings_folder()).on(SETTINGS_GROUP, "s_ai");
}

int scan_paths(const InstallPaths& paths, const Options& options) {
  // On a terminal a scan may show its progress.
  Output out(error_output_is_terminal());
  // Standard output carries the results; the engines' lines go to standard error.
  const SinkGuard sink([&out](std::string_view line) { out.log(line); });
  // The newest valid content among the install's and the updated ones, as the console takes.
  const ContentChoice content = choose_content(paths.engine, content_folders());
  EngineSet loaded;
  loaded.content = content.content;
  init_databases(loaded, content.files.virus_db, content.files.white_db);
  // Switched off, the model is not even loaded: it would judge nothing.
  loaded.model_switched_off = !options.model.value_or(saved_model_switch());
  if (!loaded.model_switched_off) {
    init_ai_detector(loaded, content.files.model, content.files.config);
  }
  if (!report_engines(loaded)) return EXIT_ERROR;
  const EngineHolder engines(std::move(loaded));

  bool threat = false;
  bool unchecked = false;
  bool any_folder = false;
  Tally tally;
  for (const std::string& path : options.paths) {
    switch (path_info(path).kind) {
      case PathKind::missing:
        not_checked(out, options, path, "no such file");
        unchecked = true;
        break;
      case PathKind::other:
        // A FIFO or a device: opening one to look could block or have effects.
        not_checked(out, options, path, "not a regular file");
        unchecked = true;
        break;
      case PathKind::folder:
        any_folder = true;
        scan_folder(engines, out, options, path, tally);
        break;
      case PathKind::regular:
        switch (check_file(engines, out, options, path)) {
          case FileOutcome::threat:
            threat = true;
            break;
          case FileOutcome::unchecked:
            unchecked = true;
            break;
          case FileOutcome::safe:
            break;
        }
        break;
    }
  }
  if (any_folder) {
    std::string summary = "qorva-scan: " + plural(tally.counted, "file", "files") + " counted, " +
                          plural(tally.threats, "threat", "threats") + ", " +
                          std::to_string(tally.out_of_range) + " skipped by size, " +
                          std::to_string(tally.unreadable) + " could not be read";
    if (tally.not_regular) summary += ", " + std::to_string(tally.not_regular) + " not regular";
    if (tally.gone) summary += ", " + std::to_string(tally.gone) + " gone before their check";
    if (tally.folders_not_listed) {
      summary +=
          ", " + plural(tally.folders_not_listed, "folder", "folders") + " could not be listed";
    }
    if (tally.links_not_followed) {
      summary += ", " + plural(tally.links_not_followed, "link", "links") +
                 " not followed (--follow-links checks what they name)";
    }
    log_plain(summary);
    if (options.json) {
      nlohmann::ordered_json figures;
      figures["counted"] = tally.counted;
      figures["threats"] = tally.threats;
      figures["skipped_by_size"] = tally.out_of_range;
      figures["unreadable"] = tally.unreadable;
      figures["not_regular"] = tally.not_regular;
      figures["gone"] = tally.gone;
      figures["folders_not_listed"] = tally.folders_not_listed;
      figures["links_not_followed"] = tally.links_not_followed;
      figures["complete"] = !tally.incomplete;
      out.result(dump(nlohmann::ordered_json{{"summary", figures}}));
    }
  }
  std::fflush(stdout);
  if (threat || tally.threats > 0) return EXIT_THREAT;
  if (unchecked || tally.unreadable > 0 || tally.incomplete) return EXIT_ERROR;
  return EXIT_CLEAN;
}

int print_features(const InstallPaths& paths, const std::string& file) {
  const SinkGuard sink(stderr_log_sink());
  // The detector gives the installed feature count whether or not its model loads.
  AIDetector detector(paths.model, paths.config);
  nlohmann::ordered_json out = nullptr;
  if (detector.feature_count_usable()) {
    FileFacts facts = read_file_facts(file, detector.feature_count());
    if (facts.features) out = *facts.features;
  }
  write_stream(stdout, dump(out) + "\n");
  std::fflush(stdout);
  return EXIT_CLEAN;
}

}  // namespace
}  // namespace qorva

int main(int argc, char** argv) {
  qorva::prepare_standard_streams();
  qorva::Parsed parsed = qorva::parse(argc, argv);
  parsed.options.language = qorva::locale_language();
  if (parsed.exit) return *parsed.exit;
  try {
    const qorva::InstallPaths paths = qorva::InstallPaths::under(qorva::install_root());
    return parsed.options.features ? qorva::print_features(paths, parsed.options.paths[0])
                                   : qorva::scan_paths(paths, parsed.options);
  } catch (const std::exception& e) {
    qorva::write_stream(stderr, std::string("qorva-scan: ") + e.what() + "\n");
    return qorva::EXIT_ERROR;
  }
}
