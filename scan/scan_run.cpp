/*
 * Runs one scan from collection to end report. A coordinator thread gathers paths from the roots
 * or takes the ones given, fills the pool and starts the workers, which pop paths from it, open
 * and check them, and record threats. The pool, counters and results share scan_state_lock_, while
 * listener calls are put in order by the report lock. Where both are needed the report lock is
 * taken first, and the state lock is released before the listener is called, so a listener may ask
 * the run for its counters and results. Pause and cancel are flags the workers look at between
 * paths; a cancel also reaches a check under way.
 */
#include "scan/scan_run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/log.h"
#include "common/text.h"
#include "platform/install_paths.h"

namespace qorva {
namespace {

// Resume and cancel wake the paused workers themselves; this only bounds how long one sleeps
// before it looks at the flags again.
constexpr auto PAUSE_POLL = std::chrono::milliseconds(100);

// A path a worker took, until it is counted or passed over: a pause waits for none to be left.
class PathInHand {
 public:
  // The count is not raised here: _scan_worker raised it under the lock when it popped the path,
  // and this object only owes the matching decrement.
  PathInHand(std::mutex& lock, size_t& count, std::condition_variable& settled)
      : lock_(lock), count_(count), settled_(settled) {}
  // Takes the lock itself, so the object must not go out of scope while its thread holds that
  // lock. It covers the exits where put_down was not reached, such as an exception while opening
  // the file.
  ~PathInHand() {
    if (!held_) return;
    std::lock_guard guard(lock_);
    put_down();
  }
  PathInHand(const PathInHand&) = delete;
  PathInHand& operator=(const PathInHand&) = delete;
  // With the lock held.
  void put_down() {
    // A second call does nothing, so one path lowers the count once; a double decrement would wrap
    // the unsigned count and leave settled_counters waiting for its limit.
    if (!held_) return;
    held_ = false;
    --count_;
    settled_.notify_all();
  }

 private:
  std::mutex& lock_;
  size_t& count_;
  std::condition_variable& settled_;
  bool held_ = true;
};

}  // namespace

// The listener is asked wants_files() once, here, so it must be fully built before the run and its
// answer holds for the whole run.
ScanRun::ScanRun(const EngineHolder& engines, ScanRunSettings settings, ScanListener& listener,
                 std::mutex* report_lock)
    : engines_(engines),
      settings_(std::move(settings)),
      listener_(listener),
      report_lock_(report_lock ? *report_lock : own_report_lock_),
      wants_files_(listener.wants_files()) {
  // With no worker the pool would never be emptied, and the scan would report its end with nothing
  // checked.
  settings_.workers = std::max(1, settings_.workers);
}

// The cancel comes first, or the join would last until the whole pool had been checked.
ScanRun::~ScanRun() {
  cancel();
  join();
}

void ScanRun::start_paths(std::vector<std::string> paths) {
  // Stored before the thread exists, so the coordinator reads it without a lock.
  given_ = std::move(paths);
  start({});
}

void ScanRun::start(std::vector<std::string> roots) {
  // The exchange lets one caller through even when two call at once; a later call leaves the
  // running thread and its roots alone.
  if (started_.exchange(true)) return;
  roots_ = std::move(roots);
  {
    // The test and the store share cancel's lock, so a run cancelled before its start is not
    // marked as scanning again. Its thread still starts, collects nothing and ends through
    // on_empty.
    std::lock_guard lock(scan_state_lock_);
    if (!scan_cancel_.load()) is_scanning_.store(true);
  }
  scan_thread = std::thread([this] { _scan_files(); });
}

void ScanRun::join() {
  if (scan_thread.joinable()) scan_thread.join();
}

bool ScanRun::wait_over(std::chrono::milliseconds limit) {
  // over_ is set by the coordinator alone, so without a start the wait would run to its limit for
  // nothing.
  if (!started_.load()) return true;
  std::unique_lock lock(over_lock_);
  return over_cv_.wait_for(lock, limit, [this] { return over_.load(); });
}

void ScanRun::_over() {
  {
    // The flag is atomic, yet it is set under the lock so that a waiter which has just found it
    // false cannot miss the notify before it sleeps.
    std::lock_guard lock(over_lock_);
    over_.store(true);
  }
  over_cv_.notify_all();
}

bool ScanRun::toggle_pause() {
  std::lock_guard lock(scan_state_lock_);
  const bool paused = !scan_paused_.load();
  scan_paused_.store(paused);
  if (!paused) pause_wake_.notify_all();
  return paused;
}

bool ScanRun::resume() {
  std::lock_guard lock(scan_state_lock_);
  const bool was = scan_paused_.exchange(false);
  pause_wake_.notify_all();
  return was;
}

void ScanRun::cancel() {
  std::lock_guard lock(scan_state_lock_);
  scan_cancel_.store(true);
  scan_paused_.store(false);
  is_scanning_.store(false);  // still scanning (is_scanning) until the threads have ended
  // Paths dropped here were taken by no worker, so they appear neither in processed_ nor in the
  // account.
  scan_pool.clear();
  pause_wake_.notify_all();
}

ScanRun::Counters ScanRun::_counters() const {
  Counters c;
  c.scanned_count = scanned_count;
  c.risk_count = risk_count;
  c.total = total_;
  c.percent = percent_;
  c.collecting = collecting_;
  c.links_not_followed = account_.link_not_followed;
  c.folders_not_listed = folders_not_listed_;
  c.excluded_folders = excluded_folders_;
  c.excluded_files = excluded_files_;
  c.processed = processed_;
  c.current_folder = current_folder_;
  // Until the collection ends checking_since_ holds no real start time, so the seconds stay 0.
  if (!collecting_) {
    c.checking_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - checking_since_).count();
  }
  return c;
}

ScanRun::Counters ScanRun::counters() const {
  std::lock_guard lock(scan_state_lock_);
  return _counters();
}

ScanRun::Counters ScanRun::settled_counters(std::chrono::milliseconds limit) const {
  std::unique_lock lock(scan_state_lock_);
  // The wait releases the lock, which the workers need to put their paths down. When the limit
  // passes first, the counters are returned as they are.
  settled_.wait_for(lock, limit, [&] { return in_hand_ == 0 || !scan_paused_.load(); });
  return _counters();
}

std::vector<ScanResult> ScanRun::results() const {
  std::lock_guard lock(scan_state_lock_);
  return scan_results;
}

ScanRun::ResultsPage ScanRun::results_page(size_t offset, size_t count) const {
  std::lock_guard lock(scan_state_lock_);
  ResultsPage page;
  page.total = scan_results.size();
  page.removals = removals_;
  // An offset past the end gives an empty page that still carries the total and the removals;
  // on_threat asks with SIZE_MAX and 0 for just those two.
  if (offset < scan_results.size()) {
    // Subtracting before comparing keeps a huge count from overflowing offset + count. With 10
    // results, offset 8 and count 5, n is 2.
    const size_t n = std::min(count, scan_results.size() - offset);
    page.results.assign(scan_results.begin() + static_cast<std::ptrdiff_t>(offset),
                        scan_results.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
  return page;
}

std::vector<std::string> ScanRun::extensions_not_searched() const {
  std::lock_guard lock(scan_state_lock_);
  return not_searched_;
}

ScanAccount ScanRun::account() const {
  std::lock_guard lock(scan_state_lock_);
  return account_;
}

bool ScanRun::find_result(const std::string& id, ScanResult* out) const {
  std::lock_guard lock(scan_state_lock_);
  auto it = std::find_if(scan_results.begin(), scan_results.end(),
                         [&](const ScanResult& r) { return r.id == id; });
  if (it == scan_results.end()) return false;
  if (out) *out = *it;
  return true;
}

std::vector<std::string> ScanRun::present(const std::vector<std::string>& ids) const {
  const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  std::vector<std::string> out;
  std::lock_guard lock(scan_state_lock_);
  for (const ScanResult& r : scan_results) {
    // The walk is over the results, so an id repeated in the request comes back once.
    if (wanted.count(r.id)) out.push_back(r.id);
  }
  return out;
}

bool ScanRun::take_result(const std::string& id, ScanResult* out) {
  std::lock_guard lock(scan_state_lock_);
  auto it = std::find_if(scan_results.begin(), scan_results.end(),
                         [&](const ScanResult& r) { return r.id == id; });
  if (it == scan_results.end()) return false;
  // The moved-from element is erased on the next line, under the same lock, so no reader sees it
  // emptied.
  if (out) *out = std::move(*it);
  scan_results.erase(it);
  // Every removal shifts the rows behind it; the owner builds its list version from this number,
  // so each way of removing a result must raise it.
  ++removals_;
  return true;
}

bool ScanRun::drop_result(const std::string& id) {
  return take_result(id, nullptr);
}

std::vector<std::optional<ScanResult>> ScanRun::find_results(
    const std::vector<std::string>& ids) const {
  std::unordered_map<std::string_view, size_t> wanted;  // each id's first place in `ids`
  // emplace keeps the first index of a repeated id: for s3, s1, s3 the map holds s3 at 0 and s1 at
  // 1, and out[2] stays absent. The keys are views into ids, which outlives the map.
  for (size_t i = 0; i < ids.size(); ++i) wanted.emplace(ids[i], i);
  std::vector<std::optional<ScanResult>> out(ids.size());
  std::lock_guard lock(scan_state_lock_);
  for (const ScanResult& r : scan_results) {
    if (auto it = wanted.find(r.id); it != wanted.end()) out[it->second] = r;
  }
  return out;
}

size_t ScanRun::drop_results(const std::vector<std::string>& ids) {
  const std::unordered_set<std::string_view> gone(ids.begin(), ids.end());
  std::lock_guard lock(scan_state_lock_);
  const size_t dropped =
      std::erase_if(scan_results, [&](const ScanResult& r) { return gone.count(r.id) > 0; });
  // Raised by the number of results really erased, so unknown or repeated ids do not change the
  // list's version.
  removals_ += dropped;
  return dropped;
}

void ScanRun::_scan_files() {
  try {
    std::vector<PooledPath> paths;
    // Tallied without a lock while collecting and merged in one step below, so until then the
    // counters show none of the collection's numbers.
    ScanAccount left;
    size_t unlisted = 0, excluded_folders = 0, excluded_files = 0;
    std::vector<bool> unsearched(std::size(SCAN_EXTENSIONS), false);
    for (const std::string& root : roots_) {
      if (scan_cancel_.load()) break;
      CollectCounts counts;
      std::vector<std::string> found = collect_scan_paths(
          root, settings_.collect, [this] { return scan_cancel_.load(); }, &counts);
      left.link_not_followed += counts.links_not_followed;
      left.unreadable += counts.folders_not_listed;
      left.dot_name += counts.dot_name;
      left.other_extension += counts.other_extension;
      left.extension_not_searched += counts.extension_not_searched;
      left.excluded += counts.excluded_folders + counts.excluded_files;
      excluded_folders += counts.excluded_folders;
      excluded_files += counts.excluded_files;
      left.other_shard += counts.other_shard;
      unlisted += counts.folders_not_listed;
      // An extension is marked when at least one root left it out: if one root searched the first
      // 3 and another the first 5, every index from 3 on is marked.
      for (size_t i = counts.extensions_searched; i < unsearched.size(); ++i) unsearched[i] = true;
      paths.reserve(paths.size() + found.size());
      for (std::string& path : found) paths.push_back({std::move(path), root.size()});
    }
    if (given_ && !scan_cancel_.load()) {
      for (std::string& path : *given_) {
        if (in_shard(settings_.collect.shard, path, 0)) {
          paths.push_back({std::move(path), std::nullopt});
        } else {
          ++left.other_shard;
        }
      }
      given_.reset();
    }
    const size_t total = paths.size();
    {
      // Total, start time, account and the collecting flag change under one lock, so a reader
      // never sees the checking phase without its total.
      std::lock_guard lock(scan_state_lock_);
      total_ = total;
      collecting_ = false;
      checking_since_ = std::chrono::steady_clock::now();
      account_ += left;
      folders_not_listed_ += unlisted;
      excluded_folders_ += excluded_folders;
      excluded_files_ += excluded_files;
      for (size_t i = 0; i < unsearched.size(); ++i) {
        if (unsearched[i]) not_searched_.push_back(SCAN_EXTENSIONS[i]);
      }
    }
    {
      // The state lock has been released by now. Holding it here would reverse the order used in
      // _check_path and could deadlock with a worker.
      std::lock_guard report(report_lock_);
      listener_.on_collected(total);
    }
    if (total == 0) {
      // The run stops scanning before on_empty is told, and finished_ comes last because the owner
      // may discard a run once it is set.
      is_scanning_.store(false);
      _over();
      {
        std::lock_guard report(report_lock_);
        listener_.on_empty();
      }
      finished_.store(true);
      return;
    }
    {
      // Testing the flag and filling the pool under cancel's lock means a cancel either prevents
      // the filling or clears what was filled.
      std::lock_guard lock(scan_state_lock_);
      // A cancel during the collection leaves the pool empty: the workers end at once.
      if (!scan_cancel_.load())
        scan_pool.assign(std::make_move_iterator(paths.begin()),
                         std::make_move_iterator(paths.end()));
    }
    scan_threads.clear();
    for (int i = 0; i < settings_.workers; ++i) {
      scan_threads.emplace_back([this, total] { _scan_worker(total); });
    }
    for (std::thread& worker : scan_threads) worker.join();
    scan_threads.clear();
    // Lets wait_over return before on_done is told, so a new scan waiting for this one does not
    // wait for its report.
    _over();

    int scanned = 0, risks = 0;
    {
      std::lock_guard lock(scan_state_lock_);
      // Set after a cancel too, and needed after a full run: uncounted paths are part of the
      // total, so the workers' own percentage may stop short of 100.
      percent_ = 100;
      scanned = scanned_count;
      risks = risk_count;
    }
    {
      std::lock_guard report(report_lock_);
      listener_.on_done(scanned, risks);
    }
    log_line("扫描", "完成，扫描 " + std::to_string(scanned) + " 个文件，发现 " +
                         std::to_string(risks) + " 个威胁");
  } catch (const std::exception& e) {
    // If starting a thread throws, those already started must be joined here; destroying a
    // joinable std::thread ends the process.
    for (std::thread& worker : scan_threads) {
      if (worker.joinable()) worker.join();
    }
    _over();
    log_line("扫描", std::string("错误: ") + e.what());
    std::lock_guard report(report_lock_);
    listener_.on_error(e.what());
  }
  is_scanning_.store(false);
  finished_.store(true);
}

void ScanRun::_scan_worker(size_t total) {
  for (;;) {
    PooledPath taken;
    {
      std::unique_lock lock(scan_state_lock_);
      if (scan_cancel_.load()) return;
      while (scan_paused_.load() && !scan_cancel_.load()) pause_wake_.wait_for(lock, PAUSE_POLL);
      // Tested again because the wait released the lock, and a cancel or the other workers may
      // have emptied the pool meanwhile.
      if (scan_cancel_.load() || scan_pool.empty()) return;
      taken = std::move(scan_pool.front());
      scan_pool.pop_front();
      // Raised under the same lock as the pop, so a pause cannot see the path as neither pooled
      // nor in hand.
      ++in_hand_;
      // The folder it stands in: the path without its last name and that name's separator.
      std::string_view folder(taken.path);
      // For /a/b.txt the name is 5 long, so 6 of 8 characters go and /a remains. A bare b.txt has
      // no separator to drop, and the min limits the cut to its 5 characters.
      folder.remove_suffix(std::min(folder.size(), file_name_of(taken.path).size() + 1));
      if (current_folder_ != folder) current_folder_.assign(folder);
    }
    _check_path(taken.path, taken.root_length, total);
  }
}

void ScanRun::_check_path(const std::string& path, std::optional<size_t> root_length,
                          size_t total) {
  PathInHand in_hand(scan_state_lock_, in_hand_, settled_);
  // Whatever becomes of the path, it is accounted for once.
  struct Accounted {
    ScanRun& run;
    SizeGate gate = SizeGate::counted;
    const CheckResult* check = nullptr;
    ~Accounted() {
      std::lock_guard lock(run.scan_state_lock_);
      run.account_.count_file(gate, check);
      ++run.processed_;
    }
  };
  // Declared before accounted, so it is destroyed after it: that destructor still reads the result
  // through its check pointer.
  std::optional<CheckResult> outcome;
  Accounted accounted{*this};
  try {
    OpenOptions how;
    how.beneath = root_length;
    how.follow_last = settings_.collect.follow_links;
    GatedFile gated = open_for_check(path, how, *settings_.order);
    const SizeGate gate = gated.gate;
    accounted.gate = gate;
    if (gate != SizeGate::counted) {
      {
        std::lock_guard lock(scan_state_lock_);
        in_hand.put_down();
      }
      if (wants_files_) {
        std::lock_guard report(report_lock_);
        listener_.on_file(path, gate, nullptr);
      }
      return;
    }
    {
      // Counting and telling the progress under the report lock keeps the calls in order.
      std::lock_guard report(report_lock_);
      int count = 0, percent = -1;
      {
        std::lock_guard lock(scan_state_lock_);
        count = ++scanned_count;
        // Put down before the engines run, so a settling pause waits for the file to be counted
        // and not for its check.
        in_hand.put_down();
        // Other counts leave percent at -1, which means nothing is told. With 120 paths, the 30th
        // counted file gives 25.
        if (count % 10 == 0) {
          percent = std::min(100, static_cast<int>(static_cast<double>(count) /
                                                   static_cast<double>(total) * 100.0));
          percent_ = percent;
        }
      }
      if (percent >= 0) listener_.on_progress(percent, count, total);
    }
    CheckInput input;
    input.path = path;
    input.file = gated.file ? &*gated.file : nullptr;
    input.open_path = false;  // a counted file that did not open is not tried again
    input.cancelled = [this] { return scan_cancel_.load(); };
    input.scorer = &settings_.scorer;
    const CheckResult& check = outcome.emplace(qorva::check(engines_, input, *settings_.order));
    accounted.check = &check;
    // Releases the file before the result is reported; input.file points into it and must not be
    // used from here on.
    gated.file.reset();
    log_scan_threat(path, check);
    if (check.state == CheckState::threat) _report_threat(path, check);
    if (wants_files_) {
      std::lock_guard report(report_lock_);
      listener_.on_file(path, SizeGate::counted, &check);
    }
  } catch (const std::exception&) {
    // the file is abandoned; a counted file stays counted
  }
}

void ScanRun::_report_threat(const std::string& path, const CheckResult& check) {
  // Held from the numbering to the call, so threats reach the listener in id order and the newest
  // result is still the last one added when it is told.
  std::lock_guard report(report_lock_);
  ScanResult result;
  {
    std::lock_guard lock(scan_state_lock_);
    ++risk_count;
    // The counter never goes back, so an id is not given again after its result was removed.
    result.id = "s" + std::to_string(++row_counter);
    result.file_path = path;
    result.file_name = file_name_of(path);
    result.threat_name = check.label;
    result.engine = check.engine;
    result.score = check.score;
    result.sha256 = check.sha256;
    result.identity = check.identity;
    scan_results.push_back(result);
  }
  // Told from a local copy with the state lock released, since the listener may read the run's
  // results and counters, which take that lock.
  listener_.on_threat(result);
}

}  // namespace qorva
