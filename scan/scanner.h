#pragma once
// The on-demand scan of the console: the scan commands, the results and what the user does
// with them. The Bridge owns one Scanner; the page hears of it through a PageChannel.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/page_channel.h"
#include "engines/check.h"
#include "quarantine/quarantine_manager.h"
#include "scan/scan_run.h"

namespace qorva {

// The results get_state and a redraw of the page's table carry; the page asks for the rest,
// at most SCAN_RESULTS_MAX_PAGE at a time, as it shows them.
inline constexpr size_t SCAN_RESULTS_PAGE = 200;
inline constexpr size_t SCAN_RESULTS_MAX_PAGE = 1000;

struct ScannerSettings {
  std::optional<std::string> quick_root;  // absent: the profile folder at each scan
  // Absent: the system's full-scan root ("/" on Linux, "C:\\" on Windows) and the pseudo file
  // systems below it, looked up at each scan (mounts come and go).
  std::optional<std::string> full_root;
  std::vector<std::string> full_skipped;  // folders a full scan of a given full_root leaves out
  // The folder chooser of a custom scan: the chosen folder, or empty text on cancel.
  std::function<std::string()> select_folder;
  int workers = SCAN_WORKERS;
  FeatureScorer scorer;  // empty: the AI detector's
  // The last finished scan of an earlier run (its summary record, as state() gives it), and
  // who keeps each new one; the scans end in the order they are told.
  nlohmann::ordered_json last_scan;
  std::function<void(const nlohmann::ordered_json& summary)> scan_finished;
  // What the user excluded, asked at the start of each scan; empty: nothing but what a full
  // scan leaves out.
  std::function<Exclusions()> exclusions;
};

class Scanner {
 public:
  // Scans check with the engines current at each file; "process" acts through the store once
  // it is there.
  Scanner(const EngineHolder& engines, const QuarantineHolder& store, PageChannel& page,
          ScannerSettings settings);
  // Cancels every run still going and joins its threads.
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The page's commands. Each answers what it did, {"ok": ..., "scan_id": ..., ...}; "ok" false
  // says why in "reason" (docs/page-protocol.md lists the members).
  // Starts a scan unless one runs: {ok, scan_id, mode, root}, or not ok with "scanning" (the
  // running scan's id), "no_folder" (the chooser was cancelled) or "cancelled".
  // A custom scan of a given `folder` asks no chooser.
  nlohmann::ordered_json start_scan(const std::string& mode, const std::string& folder = {});
  // Flips the paused state of the running scan: {ok, scan_id, paused, scanned_count, total,
  // percent, risk_count}, the counts as the pause holds them; not ok ("not_scanning",
  // "cancelled") with paused false.
  nlohmann::ordered_json pause_scan();
  // {ok, scan_id, paused: false}; not ok with "not_scanning" or "not_paused".
  nlohmann::ordered_json resume_scan();
  // {ok, scan_id}: ok when a scan was running; "not_scanning" otherwise.
  nlohmann::ordered_json cancel_scan();
  // {ok, action, handled, failed, not_found, kept}: the ids taken off the results, the
  // quarantines that failed ({id, name, reason, error}), the ids that named no result, and
  // those of the ids that are still results; ok when every id was handled.
  nlohmann::ordered_json handle_scan_item(const std::string& item_id, const std::string& action);
  nlohmann::ordered_json handle_scan_items(const std::vector<std::string>& item_ids,
                                           const std::string& action);

  // The scan as a page that loads again needs it: the latest scan's id, running, paused, phase
  // (idle, collecting, checking, reporting), counted, total, percent, threats, the first
  // SCAN_RESULTS_PAGE results with their ids, how many there are and which list they belong
  // to, and the last finished scan.
  nlohmann::ordered_json state() const;
  // At most `count` (up to SCAN_RESULTS_MAX_PAGE) results from `offset` on, with how many there
  // are and which list they belong to: a new scan, or a result taken out (which moves those
  // after it), makes another list with a higher number.
  nlohmann::ordered_json results(size_t offset, size_t count) const;
  // Those of the ids that still name a result of the latest scan.
  std::vector<std::string> still_found(const std::vector<std::string>& ids) const;
  bool is_scanning() const;

  // How long a pause waits for the workers to hold before it answers with the counts.
  static constexpr std::chrono::seconds PAUSE_SETTLE_WAIT{2};

 private:
  class RunListener;
  struct Run;
  void _refresh_scan_results();
  StoreOutcome _quarantine(const ScanResult& result);
  std::shared_ptr<Run> _current() const;
  void _reap_finished();
  bool _send(PageFunction function, const PageArgs& args);
  static uint64_t _results_version(const Run& run, uint64_t removals);

  const EngineHolder& engines_;
  const QuarantineHolder& store_;
  PageChannel& page_;
  ScannerSettings settings_;

  std::mutex start_lock_;                   // start_scan's test and set of the scanning state
  uint64_t runs_accepted_ = 0;              // under start_lock_
  RepeatedLine page_failures_{"JS调用"};    // a page call failing over and over is said once
  std::mutex page_lock_;                    // orders every scan call into the page
  std::mutex finish_lock_;                  // orders the ends told to scan_finished
  mutable std::mutex runs_lock_;            // guards current_, runs_ and last_scan_
  std::shared_ptr<Run> current_;            // the latest accepted scan
  std::vector<std::shared_ptr<Run>> runs_;  // every run whose threads are not joined yet
  nlohmann::ordered_json last_scan_;        // null until a scan ended
};

}  // namespace qorva
