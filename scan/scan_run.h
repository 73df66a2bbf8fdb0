#pragma once
// One accepted scan: its flags, pool, counters, ids and results, its coordinator and its
// workers. A scan that is cancelled and the next one accepted are two ScanRun objects, so they
// share nothing. The console's Scanner and qorva-scan both run scans through this class.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engines/check.h"
#include "scan/collect.h"
#include "scan/file_check.h"
#include "scan/scan_account.h"
#include "scan/scan_result.h"

namespace qorva {

inline constexpr int SCAN_WORKERS = 8;

// What a run tells its owner. Every call is made outside the scan-state lock, under the run's
// report lock, so calls never interleave and a threat is told in the order its id was given.
class ScanListener {
 public:
  virtual ~ScanListener() = default;
  // The collection ended with `total` paths (0: on_empty follows, and nothing else).
  virtual void on_collected(size_t /*total*/) {}
  // Every tenth counted file.
  virtual void on_progress(int /*percent*/, int /*scanned*/, size_t /*total*/) {}
  // Every path a worker took and finished with, counted or not; for summaries. Called only when
  // wants_files() says so, which spares the workers a lock per file.
  virtual bool wants_files() const { return false; }
  virtual void on_file(const std::string& /*path*/, SizeGate /*gate*/,
                       const CheckResult* /*check: null when not counted*/) {}
  virtual void on_threat(const ScanResult& /*result*/) {}
  // Nothing was collected.
  virtual void on_empty() {}
  // Every worker has ended (also after a cancel).
  virtual void on_done(int /*scanned*/, int /*risks*/) {}
  // The coordinator failed; on_empty-like end ("[扫描] 错误: {error}" is written by the run).
  virtual void on_error(const std::string& /*error*/) {}
};

struct ScanRunSettings {
  CollectOptions collect;
  // The order each counted file is checked in (its sizes decide what is counted).
  const CheckOrder* order = &SCAN_ORDER;
  int workers = SCAN_WORKERS;
  FeatureScorer scorer;  // empty: the AI detector's
};

class ScanRun {
 public:
  // Each file is checked with the engine set current when its check begins. `report_lock`
  // orders every listener call; empty: the run's own. The console shares one between runs and
  // page redraws, so the page's table always equals the latest results.
  ScanRun(const EngineHolder& engines, ScanRunSettings settings, ScanListener& listener,
          std::mutex* report_lock = nullptr);
  // Cancels and joins the coordinator and its workers.
  ~ScanRun();
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  // Starts the coordinator on the roots, searched in order (the console gives exactly one); once.
  void start(std::vector<std::string> roots);
  // Starts it on these paths instead of a collection, each checked as it is named (the shard
  // of the settings still applies, by the path as given); once.
  void start_paths(std::vector<std::string> paths);
  // Waits for the coordinator (and so every worker) to end.
  void join();
  // Waits up to `limit` for the run's workers to have ended (true once they have); a run never
  // started is not waited for.
  bool wait_over(std::chrono::milliseconds limit);
  bool started() const { return started_.load(); }
  bool finished() const { return finished_.load(); }

  // Flags of this run. A run is scanning from its acceptance until its workers have ended (or
  // its collection found nothing): a cancel ends it only once they have, which is soon (they
  // stop at their next piece of a read). What it reports then comes after.
  bool is_scanning() const { return is_scanning_.load() || (started_.load() && !over_.load()); }
  bool is_paused() const { return scan_paused_.load(); }
  bool is_cancelled() const { return scan_cancel_.load(); }
  // Marks the run accepted (before start) and no longer running (the owner's view of it).
  void set_scanning(bool value) { is_scanning_.store(value); }
  // Flips the paused state; returns the new value.
  bool toggle_pause();
  // Clears the paused state; true when it was set.
  bool resume();
  // Sets the cancel flag, clears paused, empties the pool; returns at once. The workers stop at
  // their next piece of a read, and the run stops scanning when they have ended.
  void cancel();

  struct Counters {
    int scanned_count = 0;
    int risk_count = 0;
    size_t total = 0;  // collected paths; 0 while collecting
    int percent = 0;   // the last progress told
    bool collecting = true;
    // Links to files the scan left alone (not followed): those the collection passed over and
    // those found standing at a collected path when it was checked.
    size_t links_not_followed = 0;
    // Folders below the root that stand there but could not be opened or listed.
    size_t folders_not_listed = 0;
    // What the user's exclusions left out: folders not entered, files of an excluded extension.
    size_t excluded_folders = 0;
    size_t excluded_files = 0;
    // Paths the workers finished with, counted or not; the folder of the latest one taken.
    size_t processed = 0;
    std::string current_folder;
    // Since the workers began (0 while collecting).
    double checking_seconds = 0;
  };
  Counters counters() const;
  // The counters once every worker that took a path has counted it or passed it over, as a
  // pause holds them (its counts then stand still), waiting at most `limit`; at once when the
  // run is not paused.
  Counters settled_counters(std::chrono::milliseconds limit) const;
  // The results in detection order.
  std::vector<ScanResult> results() const;
  // At most `count` results from `offset` on, with how many there are and how many have been
  // taken out so far (each moves those after it), all read at one moment.
  struct ResultsPage {
    std::vector<ScanResult> results;
    size_t total = 0;
    uint64_t removals = 0;
  };
  ResultsPage results_page(size_t offset, size_t count) const;
  // The extensions, in search order, that the collection's cap left unsearched below a root.
  std::vector<std::string> extensions_not_searched() const;
  // Every path met so far, by what became of it.
  ScanAccount account() const;
  // Removes the first result with this id and hands it out; false when there is none.
  bool take_result(const std::string& id, ScanResult* out);
  // The result with this id, if any.
  bool find_result(const std::string& id, ScanResult* out) const;
  // Those of the ids that name a result, in the order of the results.
  std::vector<std::string> present(const std::vector<std::string>& ids) const;
  // Drops the result with this id; false when there is none.
  bool drop_result(const std::string& id);
  // For many ids at once, each in one pass over the results (a batch of every row of a large
  // scan must not cost a search per id): the results with these ids, in the ids' order (absent
  // where none, and for every repeat of an id after its first), and the drop of those results.
  std::vector<std::optional<ScanResult>> find_results(const std::vector<std::string>& ids) const;
  size_t drop_results(const std::vector<std::string>& ids);

 private:
  Counters _counters() const;  // under scan_state_lock_
  void _scan_files();
  void _over();
  void _scan_worker(size_t total);
  void _check_path(const std::string& path, std::optional<size_t> root_length, size_t total);
  void _report_threat(const std::string& path, const CheckResult& check);

  const EngineHolder& engines_;
  ScanRunSettings settings_;
  ScanListener& listener_;
  std::mutex own_report_lock_;
  std::mutex& report_lock_;
  const bool wants_files_;

  std::atomic<bool> is_scanning_{false};
  std::atomic<bool> scan_paused_{false};
  std::atomic<bool> scan_cancel_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> over_{false};  // the workers have ended (or none were needed)
  std::mutex over_lock_;
  std::condition_variable over_cv_;
  std::vector<std::string> roots_;
  std::optional<std::vector<std::string>> given_;  // start_paths' paths
  std::thread scan_thread;
  std::vector<std::thread> scan_threads;

  // The scan-state lock: guards the pool, the counters, the ids and the results.
  mutable std::mutex scan_state_lock_;
  std::condition_variable pause_wake_;       // a paused worker waits here, in steps of 0.1 s
  size_t in_hand_ = 0;                       // paths taken and not yet counted or passed over
  mutable std::condition_variable settled_;  // in_hand_ went down
  // A collected path, with the length of its root: below the root it is opened one name at a
  // time, never through a link.
  struct PooledPath {
    std::string path;
    std::optional<size_t> root_length;  // absent: a path given as it is, opened as it is
  };
  std::deque<PooledPath> scan_pool;
  int scanned_count = 0;
  int risk_count = 0;
  int row_counter = 0;
  size_t total_ = 0;
  int percent_ = 0;
  bool collecting_ = true;
  size_t folders_not_listed_ = 0;
  size_t excluded_folders_ = 0;
  size_t excluded_files_ = 0;
  size_t processed_ = 0;
  std::string current_folder_;
  std::chrono::steady_clock::time_point checking_since_{};
  ScanAccount account_;
  std::vector<std::string> not_searched_;
  std::vector<ScanResult> scan_results;
  uint64_t removals_ = 0;
};

}  // namespace qorva
