// qorva-scan: the engines and the scan core on the command line, for servers and scripts.
//   qorva-scan [OPTION]... PATH...   every file named or found below a folder gets one row; a
//                                    summary of what was and was not checked ends the output
//   qorva-scan --features FILE       the file's feature vector as one JSON array (null when absent)
// Exit status: 0 nothing found, 1 a threat, 2 usage, an engine not loaded or anything left
// unchecked.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs_path.h"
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
#include "platform/time_text.h"
#include "platform/tree_walk.h"
#include "profile/settings.h"
#include "profile/user_lists.h"
#include "quarantine/quarantine_manager.h"
#include "scan/collect.h"
#include "scan/scan_run.h"
#include "update/content_store.h"

namespace qorva {
namespace {

constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_THREAT = 1;
constexpr int EXIT_ERROR = 2;
constexpr int MAX_JOBS = 64;
// A progress line redrawn more often than this only flickers.
constexpr auto PROGRESS_STEP = std::chrono::milliseconds(250);
// The summary's times, local.
constexpr const char* TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

constexpr const char* USAGE =
    "usage: qorva-scan [--json] [--infected] [--no-summary] [--all-files] [--cap N]\n"
    "                  [--follow-links] [--exclude DIR]... [--exclude-ext EXT]...\n"
    "                  [--no-user-lists] [--shard I/N] [--files-from FILE|-] [--move DIR]\n"
    "                  [-l FILE] [--jobs N] [--model on|off] [-r] PATH...\n"
    "       qorva-scan --features FILE\n";

constexpr const char* HELP =
    "Checks files and folders with the QORVA engines: the white list, the .msi rule, the black\n"
    "list and the model.\n"
    "\n"
    "Every file named, and every .exe, .dll, .sys, .com, .scr and .msi file below a folder, gets\n"
    "one row: \"PATH: verdict\" (a threat: \"PATH: threat (engine: tag)\"), or \"PATH: not "
    "checked\n"
    "(reason)\". Below a folder the lists judge files of any size and the model those of 1024\n"
    "bytes to 50 MiB; the others are judged by the lists only. A summary of what was checked and,\n"
    "by reason, of what was not ends the run on standard error (with --json, as the last line\n"
    "of standard output); on a terminal the progress goes to standard error too. Links to files\n"
    "inside a folder are not followed (a link may name any file of the machine): they are\n"
    "counted. A link named as a PATH is followed.\n"
    "\n"
    "  --json             one JSON object per row instead, and {\"summary\": {...}} last\n"
    "  --infected         rows of threats only\n"
    "  --no-summary       no summary\n"
    "  --all-files        in folders, every file, not only the six extensions\n"
    "  --cap N            search no further extension once more than N paths are collected, as\n"
    "                     the console's scan does (N 5000); without it every extension is "
    "searched\n"
    "  --follow-links     in folders, check the files that links name too\n"
    "  --exclude DIR      never enter DIR (however it is named); counted as excluded\n"
    "  --exclude-ext EXT  in folders, leave out the files ending in .EXT (case ignored);\n"
    "                     counted as excluded\n"
    "  --no-user-lists    leave the user's lists out (see below)\n"
    "  --shard I/N        check only share I of N (0 <= I < N) of every folder: a file is in\n"
    "                     the share of the FNV-1a 64-bit hash of its path relative to the folder\n"
    "                     named (separators \"/\"), modulo N\n"
    "  --files-from FILE  check the files named in FILE (\"-\": standard input), one a line or\n"
    "                     separated by NUL bytes; a name not there is not checked\n"
    "  --move DIR         move each threat into the quarantine in DIR (the file that was checked,\n"
    "                     and only that file)\n"
    "  -l, --log FILE     also append the rows and the summary to FILE\n"
    "  -r, --recursive    accepted and ignored: folders are always searched whole\n"
    "  --jobs N           files a folder scan checks at once, 1 to 64 (default 8)\n"
    "  --model on|off     use the model or judge by the lists alone; without it, the AI detection\n"
    "                     setting the user saved in the console (on when none is saved)\n"
    "  --features FILE    the file's feature vector as one JSON array (null when absent)\n"
    "  --help             this text\n"
    "  --version          the version\n"
    "\n"
    "The lists the user keeps in the console apply too, only read: the folders and extensions\n"
    "the user excluded (and the console's quarantine folder) are left out of folder scans and\n"
    "counted as excluded, and the files the user allowed are judged safe (engine: user_allow).\n"
    "A file named as a PATH or in --files-from is checked wherever it lies.\n"
    "\n"
    "The verdicts are in Chinese under a Chinese locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG)\n"
    "and in English otherwise; --json values are the same under every locale.\n"
    "\n"
    "Exit status: 0 nothing found, 1 a threat found, 2 a usage error, an engine that could not be\n"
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
  bool infected = false;
  bool no_summary = false;
  size_t cap = 0;  // 0: none
  Shard shard;
  std::vector<std::string> excluded;
  std::vector<std::string> excluded_extensions;  // normal form, without the dot
  bool user_lists = true;
  std::optional<std::string> files_from;
  std::optional<std::string> move_to;
  std::optional<std::string> log_file;
  int jobs = SCAN_WORKERS;
  std::optional<bool> model;         // --model; absent: the saved setting
  Language language = Language::en;  // of the verdict lines, from the locale
  std::vector<std::string> paths;
  // Any option of a scan was given (--features takes none).
  bool scan_options = false;
};

// The options, or the exit status when the command line is answered without a scan.
struct Parsed {
  Options options;
  std::optional<int> exit;
};

std::optional<uint64_t> parse_count(std::string_view text, uint64_t least, uint64_t most) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < least ||
      n > most)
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

bool is_option(std::string_view arg, std::string_view name) {
  return arg == name || (arg.starts_with(name) && arg.size() > name.size() &&
                         arg[name.size()] == '=' && name.starts_with("--"));
}

Parsed parse(int argc, char** argv) {
  Parsed p;
  Options& o = p.options;
  bool options_done = false;
  // The value of the option at i, or a usage error saying what it needs.
  auto value_of = [&](std::string_view arg, std::string_view name, const char* needs, int& i) {
    std::optional<std::string_view> value = option_value(arg, name, i, argc, argv);
    if (!value) p.exit = usage(std::string(name) + " needs " + needs);
    return value;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      o.paths.emplace_back(arg);
      continue;
    }
    const bool scan_option = arg != "--features" && arg != "--";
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
    } else if (arg == "--infected") {
      o.infected = true;
    } else if (arg == "--no-summary") {
      o.no_summary = true;
    } else if (arg == "-r" || arg == "--recursive") {
      // folders are searched whole anyway
    } else if (is_option(arg, "--model")) {
      const auto value = value_of(arg, "--model", "on or off", i);
      if (!value) return p;
      if (value != "on" && value != "off") {
        p.exit = usage("--model takes on or off, not '" + std::string(*value) + "'");
        return p;
      }
      o.model = value == "on";
    } else if (is_option(arg, "--jobs")) {
      const auto value = value_of(arg, "--jobs", "a number", i);
      if (!value) return p;
      const auto jobs = parse_count(*value, 1, MAX_JOBS);
      if (!jobs) {
        p.exit = usage("--jobs takes a number from 1 to " + std::to_string(MAX_JOBS) + ", not '" +
                       std::string(*value) + "'");
        return p;
      }
      o.jobs = static_cast<int>(*jobs);
    } else if (is_option(arg, "--cap")) {
      const auto value = value_of(arg, "--cap", "a number", i);
      if (!value) return p;
      const auto cap = parse_count(*value, 1, SIZE_MAX);
      if (!cap) {
        p.exit = usage("--cap takes a number of at least 1, not '" + std::string(*value) + "'");
        return p;
      }
      o.cap = static_cast<size_t>(*cap);
    } else if (is_option(arg, "--shard")) {
      const auto value = value_of(arg, "--shard", "I/N", i);
      if (!value) return p;
      const auto shard = parse_shard(*value);
      if (!shard) {
        p.exit = usage("--shard takes I/N with 0 <= I < N, not '" + std::string(*value) + "'");
        return p;
      }
      o.shard = *shard;
    } else if (is_option(arg, "--exclude")) {
      const auto value = value_of(arg, "--exclude", "a folder", i);
      if (!value) return p;
      o.excluded.emplace_back(*value);
    } else if (is_option(arg, "--exclude-ext")) {
      const auto value = value_of(arg, "--exclude-ext", "an extension", i);
      if (!value) return p;
      const auto ext = normal_extension(*value);
      if (!ext) {
        p.exit = usage("--exclude-ext takes an extension such as log, not '" + std::string(*value) +
                       "'");
        return p;
      }
      o.excluded_extensions.push_back(*ext);
    } else if (arg == "--no-user-lists") {
      o.user_lists = false;
    } else if (is_option(arg, "--files-from")) {
      const auto value = value_of(arg, "--files-from", "a file or -", i);
      if (!value) return p;
      o.files_from = std::string(*value);
    } else if (is_option(arg, "--move")) {
      const auto value = value_of(arg, "--move", "a folder", i);
      if (!value) return p;
      o.move_to = std::string(*value);
    } else if (arg == "-l" || is_option(arg, "--log")) {
      const auto value = value_of(arg, arg == "-l" ? "-l" : "--log", "a file", i);
      if (!value) return p;
      o.log_file = std::string(*value);
    } else {
      p.exit = usage("unknown option " + std::string(arg));
      return p;
    }
    if (scan_option) o.scan_options = true;
  }
  if (o.features) {
    if (o.scan_options || o.paths.size() != 1) p.exit = usage("--features takes one file alone");
  } else if (o.paths.empty() && !o.files_from) {
    p.exit = usage("no path given");
  }
  return p;
}

// Paths need not be UTF-8; a JSON text must be, so bad bytes become U+FFFD there.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Every line the program writes goes through here, so a progress line on the terminal is erased
// before a result or an engine's line takes its place, and lines of several threads stay whole.
// With a log file, the rows and the program's own lines go there too.
class Output {
 public:
  Output(bool progress, std::ofstream* log_file)
      : progress_(progress), log_(stderr_log_sink()), file_(log_file) {}

  // A result line on standard output; a path holding a line break or a terminal escape
  // cannot forge another line.
  void result(const std::string& text) {
    const std::string line = escape_control_characters(text);
    std::lock_guard lock(mutex_);
    _erase();
    write_stream(stdout, line + "\n");
    if (progress_) std::fflush(stdout);  // the terminal shows both streams in their order
    _to_file(line);
  }
  // A log line (the engines' and our notes, all through the log) on standard error.
  void log(std::string_view line) {
    std::lock_guard lock(mutex_);
    _erase();
    log_(line);
    _to_file(line);
  }
  // Redraws the progress line; `force` draws even when the last one is recent.
  void progress(const std::string& text, bool force = false) {
    if (!progress_) return;
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!force && shown_ && now - drawn_ < PROGRESS_STEP) return;
    write_stream(stderr, "\r\033[K" + escape_control_characters(text));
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
  void _to_file(std::string_view line) {
    if (!file_) return;
    std::string text(line);
    if (text.empty() || text.back() != '\n') text += '\n';
    file_->write(text.data(), static_cast<std::streamsize>(text.size()));
    file_->flush();
  }

  const bool progress_;
  const LogSink log_;
  std::ofstream* file_;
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
      return checked.engine == ENGINE_USER_ALLOW ? "allowed by the user" : "white-listed";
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

// The row's state: safe (white-listed or judged by every engine), dangerous, lists_only (the
// lists found nothing and the model gave no verdict) or not_checked.
const char* state_name(CheckState state) {
  switch (state) {
    case CheckState::safe:
    case CheckState::white:
      return "safe";
    case CheckState::threat:
      return "dangerous";
    case CheckState::lists_only:
      return "lists_only";
    case CheckState::not_checked:
    case CheckState::unreadable:
      break;
  }
  return "not_checked";
}

// The reason of a path a folder scan passed over when its turn came.
const char* gate_reason(SizeGate gate) {
  switch (gate) {
    case SizeGate::missing:
      return "vanished";
    case SizeGate::not_regular:
      return "not_a_file";
    case SizeGate::link:
      return "link_not_followed";
    case SizeGate::too_small:
      return "too_small";
    case SizeGate::too_large:
      return "too_large";
    case SizeGate::counted:
      break;
  }
  return "unreadable";
}

// One row, in the one shape every row has.
nlohmann::ordered_json row_json(const std::string& path, const char* state,
                                const CheckResult* check, const char* reason) {
  auto text_or_null = [](const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
  };
  nlohmann::ordered_json row;
  row["path"] = shown_text(path);
  row["state"] = state;
  row["label"] = check ? text_or_null(check->label) : nullptr;
  row["engine"] = check ? text_or_null(check->engine) : nullptr;
  row["score"] = check && check->score ? nlohmann::ordered_json(*check->score) : nullptr;
  row["sha256"] = check && check->sha256
                      ? nlohmann::ordered_json(ascii_lower(hex_upper(*check->sha256)))
                      : nullptr;
  if (reason) row["reason"] = reason;
  return row;
}

// The reason a row of a check gives: the check's own when it did not judge the file whole.
const char* check_reason(const CheckResult& check) {
  if (check.state == CheckState::lists_only || check.state == CheckState::not_checked ||
      check.state == CheckState::unreadable)
    return reason_name(check.reason);
  return nullptr;
}

// What the scans of one command line found and left alone.
struct Tally {
  ScanAccount account;
  size_t threats = 0;
  size_t moved = 0;
  size_t not_moved = 0;
  size_t folders_not_listed = 0;
  // Paths named on the command line or in --files-from that were not checked.
  size_t arguments_not_checked = 0;
  // A folder not listed, a failed run, or extensions the collection's cap left unsearched.
  bool incomplete = false;
};

// Moves threats into the quarantine of --move, each as the file that was checked.
class Mover {
 public:
  explicit Mover(const std::optional<std::string>& folder) {
    if (folder) store_.emplace(*folder);
  }
  bool active() const { return store_.has_value(); }
  // True when it was moved.
  bool move(const std::string& path, const std::string& label,
            const std::optional<CheckedFile>& checked) {
    const StoreOutcome outcome = store_->add_file_copy(path, label, checked);
    if (!outcome) {
      log_plain("qorva-scan: could not move " + escape_control_characters(path) +
                " into the quarantine (" + (outcome.reason.empty() ? "failed" : outcome.reason) +
                (outcome.error.empty() ? "" : ": " + outcome.error) + ")");
    }
    return outcome.ok;
  }

 private:
  std::optional<QuarantineManager> store_;
};

class Rows {
 public:
  Rows(Output& out, const Options& options, Tally& tally, Mover& mover)
      : out_(out), options_(options), tally_(tally), mover_(mover) {}

  // A checked file's row; a threat is moved first under --move.
  void checked(const std::string& path, const CheckResult& check, const std::string& words) {
    const bool threat = check.state == CheckState::threat;
    std::optional<bool> moved;
    if (threat) {
      ++tally_.threats;
      if (mover_.active()) {
        moved = mover_.move(path, check.label, check.checked());
        ++(*moved ? tally_.moved : tally_.not_moved);
      }
    }
    if (options_.infected && !threat) return;
    if (options_.json) {
      nlohmann::ordered_json row =
          row_json(path, state_name(check.state), &check, check_reason(check));
      if (moved) row["quarantined"] = *moved;
      out_.result(dump(row));
    } else {
      out_.result(path + ": " + words + (moved && *moved ? " (moved to quarantine)" : ""));
    }
  }
  // A path that was not checked, with the reason a row gives and the words a line gives.
  void not_checked(const std::string& path, const char* reason, const std::string& words) {
    if (options_.infected) return;
    if (options_.json) {
      out_.result(dump(row_json(path, "not_checked", nullptr, reason)));
    } else {
      out_.result(path + ": not checked (" + words + ")");
    }
  }

 private:
  Output& out_;
  const Options& options_;
  Tally& tally_;
  Mover& mover_;
};

class FolderListener : public ScanListener {
 public:
  FolderListener(Output& out, const Options& options, Rows& rows)
      : out_(out), options_(options), rows_(rows) {}

  void on_collected(size_t total) override {
    total_ = total;
    out_.progress("qorva-scan: " + plural(total, "path", "paths") + " to check", true);
  }
  void on_progress(int percent, int scanned, size_t total) override {
    out_.progress("qorva-scan: " + std::to_string(scanned) + " of " + std::to_string(total) +
                  " checked (" + std::to_string(percent) + "%), " +
                  plural(threats_, "threat", "threats"));
  }
  bool wants_files() const override { return true; }
  void on_file(const std::string& path, SizeGate gate, const CheckResult* check) override {
    if (gate != SizeGate::counted) {
      // A link found at a collected path is counted with the collection's, without a row.
      if (gate == SizeGate::link) return;
      rows_.not_checked(path, gate_reason(gate),
                        gate == SizeGate::missing       ? "gone before its check"
                        : gate == SizeGate::not_regular ? "not a regular file"
                                                        : "size out of range");
      return;
    }
    if (!check) {
      rows_.not_checked(path, "unreadable", "cannot be read");
      return;
    }
    if (check->state == CheckState::unreadable || check->state == CheckState::not_checked) {
      rows_.not_checked(path, reason_name(check->reason), reason_words(check->reason));
      return;
    }
    if (check->state == CheckState::threat) {
      ++threats_;
      rows_.checked(path, *check,
                    threat_words(options_.language, check->label, check->engine, check->score) +
                        " (engine: " + check->engine + ")");
      return;
    }
    rows_.checked(path, *check, verdict_words(options_.language, *check, detect_record(*check)));
  }
  void on_error(const std::string& error) override { error_ = error; }

  size_t total() const { return total_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  Output& out_;
  const Options& options_;
  Rows& rows_;
  size_t total_ = 0;
  size_t threats_ = 0;
  std::optional<std::string> error_;
};

ScanRunSettings folder_settings(const Options& options, const Exclusions& exclusions) {
  ScanRunSettings settings;
  settings.collect.exclusions = exclusions;
  settings.collect.all_files = options.all_files;
  settings.collect.follow_links = options.follow_links;
  settings.collect.cap = options.cap;
  settings.collect.shard = options.shard;
  settings.collect.excluded_folders = options.excluded;
  settings.order = &FOLDER_ORDER;
  settings.workers = options.jobs;
  return settings;
}

// Runs one scan of a folder (or of the given paths) and adds what it did to the tally.
void run_scan(const EngineHolder& engines, const Exclusions& exclusions, Output& out,
              const Options& options, Rows& rows, Tally& tally,
              const std::optional<std::string>& folder, std::vector<std::string> given = {}) {
  FolderListener listener(out, options, rows);
  std::vector<std::string> not_searched;
  {
    ScanRun run(engines, folder_settings(options, exclusions), listener);
    if (folder) {
      out.progress("qorva-scan: collecting " + *folder, true);
      run.start({*folder});
    } else {
      run.start_paths(std::move(given));
    }
    run.join();
    tally.account += run.account();
    const size_t unlisted = run.counters().folders_not_listed;
    tally.folders_not_listed += unlisted;
    // A folder below it that could not be listed hides whatever it holds.
    if (unlisted) tally.incomplete = true;
    not_searched = run.extensions_not_searched();
  }
  out.end_progress();
  const std::string name = folder ? *folder : std::string("--files-from");
  if (listener.error()) {
    tally.incomplete = true;
    rows.not_checked(name, "unreadable", "scan failed: " + *listener.error());
  } else if (folder && listener.total() == 0 && !listable(*folder)) {
    tally.incomplete = true;
    ++tally.account.unreadable;
    rows.not_checked(*folder, "unreadable", "folder cannot be listed");
  } else if (!not_searched.empty()) {
    // --cap stops adding extensions, as the console's scan does: what it never searched was
    // not checked.
    tally.incomplete = true;
    std::string skipped;
    for (const std::string& ext : not_searched) skipped += (skipped.empty() ? "" : ", ") + ext;
    log_plain("qorva-scan: " + escape_control_characters(name) + ": more than " +
              std::to_string(options.cap) + " paths collected, so " + skipped +
              " files were not searched");
  }
}

// The names --files-from gives: NUL-separated when the text holds a NUL, else one a line (a
// CR before the line break dropped); empty names are no names.
std::vector<std::string> split_names(const std::string& text) {
  const char separator = text.find('\0') != std::string::npos ? '\0' : '\n';
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(at, end - at);
    if (separator == '\n' && !name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
    at = end + 1;
  }
  return names;
}

std::optional<std::string> read_names_source(const std::string& source) {
  if (source == "-") {
    std::string text;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) text.append(buffer, n);
    if (std::ferror(stdin)) return std::nullopt;
    return text;
  }
  std::ifstream in(fs_path(source), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// One file argument: the single-file check's verdict.
void check_file(const EngineHolder& engines, const Options& options, Rows& rows, Tally& tally,
                const std::string& path) {
  CheckInput input;
  input.path = path;
  const CheckResult checked = check(engines, input, SINGLE_FILE_ORDER);
  // A verdict of "safe" means nothing without the file's bytes.
  if (checked.state == CheckState::unreadable || checked.state == CheckState::not_checked) {
    ++tally.arguments_not_checked;
    tally.account.count_file(SizeGate::counted, &checked);
    rows.not_checked(path, reason_name(checked.reason), reason_words(checked.reason));
    return;
  }
  tally.account.count_file(SizeGate::counted, &checked);
  rows.checked(path, checked, verdict_words(options.language, checked, detect_record(checked)));
}

// What the engines are: each loaded, missing or (the model) switched off.
struct EngineReport {
  nlohmann::ordered_json json;
  bool any_missing = false;
  bool none_usable = false;
};

// Says which engines are missing. A model switched off is not missing, but with both lists
// missing nothing is left to judge.
EngineReport report_engines(const EngineSet& engines) {
  const VirusDatabase* virus = engines.virus_db.get();
  const WhiteDatabase* white = engines.white_db.get();
  const AIDetector* ai = engines.ai_detector.get();
  const bool black_ok = virus && virus->is_loaded;
  const bool white_ok = white && white->is_loaded;
  const bool model_ok =
      !engines.model_switched_off && ai && ai->is_ready() && ai->feature_count_usable();
  EngineReport report;
  report.json = {{"black_list", black_ok ? "loaded" : "missing"},
                 {"white_list", white_ok ? "loaded" : "missing"},
                 {"model", engines.model_switched_off ? "switched_off"
                           : model_ok                 ? "loaded"
                                                      : "missing"}};
  std::vector<std::string> missing;
  if (!black_ok) missing.emplace_back("black list");
  if (!white_ok) missing.emplace_back("white list");
  if (engines.model_switched_off) {
    log_plain("qorva-scan: the model is switched off; the lists alone judge (--model on uses it)");
  } else if (!model_ok) {
    missing.emplace_back("model");
  }
  report.any_missing = !missing.empty();
  if (missing.empty()) return report;
  std::string names;
  for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
  if (missing.size() == 3 || (engines.model_switched_off && missing.size() == 2)) {
    log_plain("qorva-scan: no engine could be loaded (" + names + ")" +
              (engines.model_switched_off ? " and the model is switched off" : "") +
              "; nothing was checked");
    report.none_usable = true;
    return report;
  }
  log_plain("qorva-scan: not loaded: " + names + "; checking without " +
            (missing.size() == 1 ? "it" : "them"));
  return report;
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

// The summary line on standard error: what was checked and, by reason, what was not.
std::string summary_line(const Tally& tally) {
  const ScanAccount& a = tally.account;
  std::string line = "qorva-scan: " + plural(a.checked, "file", "files") + " checked, " +
                     std::to_string(a.lists_only) + " by the lists only, " +
                     plural(tally.threats, "threat", "threats");
  std::string left;
  const nlohmann::ordered_json counts = a.to_json();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    const size_t count = it->get<size_t>();
    if (it.key() == "checked" || it.key() == "lists_only" || count == 0) continue;
    left += (left.empty() ? "" : ", ") + std::to_string(count) + " " + it.key();
  }
  if (!left.empty()) line += "; " + left;
  if (tally.moved || tally.not_moved) {
    line += "; " + std::to_string(tally.moved) + " moved to quarantine";
    if (tally.not_moved) line += ", " + std::to_string(tally.not_moved) + " could not be moved";
  }
  return line;
}

nlohmann::ordered_json summary_json(const Tally& tally, const EngineReport& engines,
                                    const ContentVersion& content, double seconds,
                                    const std::string& started) {
  nlohmann::ordered_json s = tally.account.to_json();
  s["threats"] = tally.threats;
  if (tally.moved || tally.not_moved) {
    s["moved"] = tally.moved;
    s["not_moved"] = tally.not_moved;
  }
  s["folders_not_listed"] = tally.folders_not_listed;
  s["complete"] = !tally.incomplete && tally.arguments_not_checked == 0;
  s["started"] = started;
  s["seconds"] = seconds;
  s["engines"] = engines.json;
  // What the engines' files are: their version, when it was made (local time), and whether it
  // is the demonstration content an install ships with.
  s["content_version"] = content.version;
  s["content_created"] =
      content.created > 0
          ? nlohmann::ordered_json(local_time_text(
                TIME_FORMAT, std::chrono::system_clock::from_time_t(content.created)))
          : nlohmann::ordered_json(nullptr);
  s["demonstration_content"] = content.demonstration;
  return s;
}

int scan_paths(const InstallPaths& paths, const Options& options) {
  std::optional<std::ofstream> log_file;
  if (options.log_file) {
    log_file.emplace(fs_path(*options.log_file), std::ios::binary | std::ios::app);
    if (!*log_file) {
      write_stream(stderr, "qorva-scan: cannot open the log file " +
                               escape_control_characters(*options.log_file) + "\n");
      return EXIT_ERROR;
    }
  }
  // On a terminal a scan may show its progress.
  Output out(error_output_is_terminal(), log_file ? &*log_file : nullptr);
  // Standard output carries the results; the engines' lines go to standard error.
  const SinkGuard sink([&out](std::string_view line) { out.log(line); });
  const auto began = std::chrono::steady_clock::now();
  const std::string started = local_time_text(TIME_FORMAT);

  std::vector<std::string> listed;
  if (options.files_from) {
    const std::optional<std::string> text = read_names_source(*options.files_from);
    if (!text) {
      log_plain("qorva-scan: cannot read the names in " +
                escape_control_characters(*options.files_from));
      return EXIT_ERROR;
    }
    listed = split_names(*text);
  }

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
  const EngineReport engine_report = report_engines(loaded);
  if (engine_report.none_usable) return EXIT_ERROR;
  EngineHolder engines(std::move(loaded));
  // The user's lists, only read (unless left out), with the extensions of the command line.
  UserLists lists;
  if (options.user_lists) lists = read_saved_user_lists(user_settings_folder());
  for (const std::string& ext : options.excluded_extensions) {
    if (std::find(lists.extensions.begin(), lists.extensions.end(), ext) == lists.extensions.end())
      lists.extensions.push_back(ext);
  }
  const Exclusions exclusions = options.user_lists ? exclusions_of(lists) : Exclusions(lists, {});
  engines.set_user_allowed(lists.allowed_digests());

  Tally tally;
  Mover mover(options.move_to);
  Rows rows(out, options, tally, mover);
  for (const std::string& path : options.paths) {
    switch (path_info(path).kind) {
      case PathKind::missing:
        ++tally.arguments_not_checked;
        ++tally.account.vanished;
        rows.not_checked(path, "missing", "no such file");
        break;
      case PathKind::other:
        // A FIFO or a device: opening one to look could block or have effects.
        ++tally.arguments_not_checked;
        ++tally.account.not_regular;
        rows.not_checked(path, "not_a_file", "not a regular file");
        break;
      case PathKind::folder:
        run_scan(engines, exclusions, out, options, rows, tally, path);
        break;
      case PathKind::regular:
        if (in_shard(options.shard, path, 0)) {
          check_file(engines, options, rows, tally, path);
        } else {
          ++tally.account.other_shard;
        }
        break;
    }
  }
  if (options.files_from) {
    const ScanAccount before = tally.account;
    run_scan(engines, exclusions, out, options, rows, tally, std::nullopt, std::move(listed));
    // A listed name that is not there, or no file, was not checked.
    tally.arguments_not_checked += (tally.account.vanished - before.vanished) +
                                   (tally.account.not_regular - before.not_regular);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!options.no_summary) {
    log_plain(summary_line(tally));
    if (options.json) {
      out.result(dump(nlohmann::ordered_json{
          {"summary", summary_json(tally, engine_report, content.content, seconds, started)}}));
    }
  }
  std::fflush(stdout);
  if (tally.threats > 0) return EXIT_THREAT;
  if (engine_report.any_missing || tally.arguments_not_checked > 0 ||
      tally.account.unreadable > 0 || tally.account.cancelled > 0 || tally.incomplete)
    return EXIT_ERROR;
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
