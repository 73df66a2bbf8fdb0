#include "scan/scanner.h"

#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "platform/install_paths.h"
#include "platform/time_text.h"
#include "platform/tree_walk.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {
namespace {

constexpr const char* UNKNOWN_THREAT = "未知威胁";
// How long a start waits for a cancelled scan's workers to end before it gives up.
constexpr auto CANCELLED_RUN_WAIT = std::chrono::seconds(5);

// An absent score becomes JSON null, which stays distinct from a real score of 0.
nlohmann::ordered_json score_json(const std::optional<double>& score) {
  return score ? nlohmann::ordered_json(*score) : nlohmann::ordered_json(nullptr);
}

// A path need not be UTF-8, a page call's text must: the row shows every byte (the ill-formed
// ones marked), and the id still acts on the file itself.
std::string shown(const std::string& text) {
  return shown_text(text);
}

// The list of results the page mirrors: how many there are, and which list they are.
nlohmann::ordered_json list_info(size_t total, uint64_t version) {
  return {{"results_total", total}, {"results_version", version}};
}

// A row of the scan `scan_id` with its place in that list, so that a page that missed calls
// knows where it goes, and that a page drops it once a newer scan began.
PageArgs placed_row(const ScanResult& r, uint64_t scan_id, size_t index, size_t total,
                    uint64_t version) {
  nlohmann::ordered_json found{{"scan_id", scan_id},
                               {"threat_name", r.threat_name},
                               {"engine", r.engine},
                               {"score", score_json(r.score)},
                               {"index", index}};
  found.update(list_info(total, version));
  return {shown(r.file_name), shown(r.file_path), "risk", r.id, std::move(found)};
}

// The record of a clearScan: the scan it belongs to, and the list the table mirrors from now.
nlohmann::ordered_json cleared_list(uint64_t scan_id, size_t total, uint64_t version) {
  nlohmann::ordered_json info{{"scan_id", scan_id}};
  info.update(list_info(total, version));
  return info;
}

// A command's answer: done, for the scan it acted on.
nlohmann::ordered_json done_for(uint64_t scan_id) {
  return {{"ok", true}, {"scan_id", scan_id}};
}

// A command that did nothing: why, and the scan it looked at (0: none).
nlohmann::ordered_json refused(const char* reason, uint64_t scan_id = 0) {
  return {{"ok", false}, {"reason", reason}, {"scan_id", scan_id}};
}

nlohmann::ordered_json not_paused(nlohmann::ordered_json answer) {
  answer["paused"] = false;
  return answer;
}

// Where a checking scan is and how fast it goes: the folder of the latest path taken, the paths
// finished per second, and the seconds the rest should take at that pace (null until known).
nlohmann::ordered_json pace_json(const ScanRun::Counters& c) {
  const double rate =
      c.checking_seconds > 0 ? static_cast<double>(c.processed) / c.checking_seconds : 0.0;
  nlohmann::ordered_json eta = nullptr;
  if (!c.collecting && rate > 0 && c.processed <= c.total)
    eta = static_cast<int64_t>(static_cast<double>(c.total - c.processed) / rate + 0.5);
  return {{"folder", shown_text(c.current_folder)},
          {"files_per_second", static_cast<int64_t>(rate + 0.5)},
          {"eta_seconds", std::move(eta)}};
}

nlohmann::ordered_json counts_json(const ScanRun::Counters& c) {
  return {{"scanned_count", c.scanned_count},
          {"total", c.total},
          {"percent", c.percent},
          {"risk_count", c.risk_count}};
}

// A result as get_state and get_scan_results give it: the name and path as they are shown.
nlohmann::ordered_json result_record(const ScanResult& r) {
  return {{"id", r.id},
          {"file_path", shown_text(r.file_path)},
          {"file_name", shown_text(r.file_name)},
          {"threat_name", r.threat_name},
          {"engine", r.engine},
          {"score", score_json(r.score)}};
}

nlohmann::ordered_json result_records(const std::vector<ScanResult>& results) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ScanResult& r : results) out.push_back(result_record(r));
  return out;
}

}  // namespace

// One accepted scan and what the console remembers of it.
struct Scanner::Run {
  uint64_t serial = 0;  // accepted scans before it, and it
  std::string mode;
  // Must stay declared before run: members are destroyed in reverse order, so the ScanRun goes
  // first and its threads can still call the listener while they are being joined.
  std::unique_ptr<RunListener> listener;
  std::unique_ptr<ScanRun> run;
};

// Tells the page what a run does, while the run is the latest accepted one: a cancelled scan
// that a new one has replaced no longer speaks to the page.
class Scanner::RunListener : public ScanListener {
 public:
  // Holds plain references: the Run owns this listener, so a shared_ptr back to it would form a
  // cycle and the run would never be destroyed.
  RunListener(Scanner& scanner, Run& self) : scanner_(scanner), self_(self) {}

  void on_progress(int percent, int scanned, size_t total) override {
    if (!_current()) return;
    nlohmann::ordered_json record = progress_record(self_.serial, scanned, total);
    record.update(pace_json(self_.run->counters()));
    scanner_._send(PageFunction::set_scan_progress, {percent, std::move(record)});
  }
  void on_threat(const ScanResult& result) override {
    if (!_current()) return;
    // Told right after it was added (under the report lock): it is the last one, and no
    // threat after it has been counted yet.
    const ScanRun::ResultsPage now = self_.run->results_page(SIZE_MAX, 0);
    PageArgs row = placed_row(result, self_.serial, now.total ? now.total - 1 : 0, now.total,
                              Scanner::_results_version(self_, now.removals));
    row[4]["risk_count"] = self_.run->counters().risk_count;
    scanner_._send(PageFunction::add_scan_row, row);
  }
  void on_empty() override { _finish(0, 0, false); }
  void on_done(int scanned, int risks) override { _finish(scanned, risks, true); }
  void on_error(const std::string&) override { _finish(0, 0, false); }

 private:
  static nlohmann::ordered_json progress_record(uint64_t scan_id, int scanned, size_t total) {
    return {{"scan_id", scan_id}, {"scanned", scanned}, {"total", total}};
  }
  bool _current() const {
    std::lock_guard lock(scanner_.runs_lock_);
    return scanner_.current_.get() == &self_;
  }
  void _finish(int scanned, int risks, bool with_progress) {
    nlohmann::ordered_json summary{{"scan_id", self_.serial},
                                   {"time", local_time_text("%Y-%m-%d %H:%M:%S")},
                                   {"mode", self_.mode},
                                   {"scanned", scanned},
                                   {"risks", risks},
                                   {"cancelled", self_.run->is_cancelled()},
                                   {"not_searched", self_.run->extensions_not_searched()},
                                   {"links_not_followed", self_.run->counters().links_not_followed},
                                   {"account", self_.run->account().to_json()}};
    {
      std::lock_guard finish(scanner_.finish_lock_);
      if (!_current()) return;
      // Kept first, then told: whoever sees the end in the state finds it kept, and the page's
      // calls follow the state's change as closely as they did.
      if (scanner_.settings_.scan_finished) scanner_.settings_.scan_finished(summary);
      std::lock_guard lock(scanner_.runs_lock_);
      scanner_.last_scan_ = summary;
    }
    if (with_progress) {
      const size_t total = self_.run->counters().total;
      scanner_._send(PageFunction::set_scan_progress,
                     {100, progress_record(self_.serial, scanned, total)});
    }
    scanner_._send(PageFunction::scan_done, {risks, summary});
    // The page's calls that failed meanwhile are told now, whether or not it listens.
    scanner_.page_failures_.settle();
  }

  Scanner& scanner_;
  Run& self_;
};

Scanner::Scanner(const EngineHolder& engines, const QuarantineHolder& store, PageChannel& page,
                 ScannerSettings settings)
    : engines_(engines),
      store_(store),
      page_(page),
      settings_(std::move(settings)),
      last_scan_(settings_.last_scan) {
  // An earlier run's scan: its id belonged to that run, and this run's ids start again, so it
  // must not read as newer than this run's first scan.
  if (last_scan_.is_object()) last_scan_["scan_id"] = 0;
}

Scanner::~Scanner() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    // The runs are moved out and joined after the lock is released. Their listeners take
    // runs_lock_ too, so joining while holding it could deadlock.
    std::lock_guard lock(runs_lock_);
    current_.reset();
    runs = std::move(runs_);
  }
  // Every run is told to stop before the first is joined, so they wind down together and not one
  // after another.
  for (auto& r : runs) r->run->cancel();
  runs.clear();  // each run joins its coordinator and workers
}

bool Scanner::_send(PageFunction function, const PageArgs& args) {
  std::string error;
  if (page_.call(function, args, &error)) {
    // A page listens again: the failures before it are told in one line.
    page_failures_.settle();
    return true;
  }
  if (!error.empty()) page_failures_.write("失败: " + error);
  return false;
}

uint64_t Scanner::_results_version(const Run& run, uint64_t removals) {
  return run.serial << 32 | (removals & 0xFFFFFFFFu);
}

// Returns a shared_ptr copy, so the caller's run stays alive even if a new scan replaces it
// meanwhile.
std::shared_ptr<Scanner::Run> Scanner::_current() const {
  std::lock_guard lock(runs_lock_);
  return current_;
}

bool Scanner::is_scanning() const {
  auto run = _current();
  return run && run->run->is_scanning();
}

void Scanner::_reap_finished() {
  std::vector<std::shared_ptr<Run>> done;
  {
    std::lock_guard lock(runs_lock_);
    std::erase_if(runs_, [&](const std::shared_ptr<Run>& r) {
      // Keeps the current run and those started but not finished. A replaced run that never
      // started, such as one whose folder chooser was cancelled, is removed as well.
      if (r == current_ || (r->run->started() && !r->run->finished())) return false;
      done.push_back(r);
      return true;
    });
  }
  // Destroyed here, outside the lock: a finished run's join returns at once.
}

nlohmann::ordered_json Scanner::start_scan(const std::string& mode, const std::string& folder) {
  std::unique_lock start(start_lock_);
  if (auto old = _current(); old && old->run->is_scanning()) {
    // A cancelled scan is over once its workers are, which they soon are (a cancel reaches
    // their reads): the new one waits for that, so it never runs beside the old one.
    if (!old->run->is_cancelled() || !old->run->wait_over(CANCELLED_RUN_WAIT)) {
      return refused("scanning", old->serial);
    }
  }
  _reap_finished();

  ScanRunSettings run_settings;
  run_settings.workers = settings_.workers;
  run_settings.scorer = settings_.scorer;
  if (settings_.exclusions) run_settings.collect.exclusions = settings_.exclusions();
  if (mode == "full") {
    run_settings.collect.skip_folders =
        settings_.full_root ? settings_.full_skipped : full_scan_skipped_folders();
  }
  auto run = std::make_shared<Run>();
  run->serial = ++runs_accepted_;
  run->mode = mode == "quick" || mode == "full" ? mode : "custom";
  run->listener = std::make_unique<RunListener>(*this, *run);
  run->run =
      std::make_unique<ScanRun>(engines_, std::move(run_settings), *run->listener, &page_lock_);
  run->run->set_scanning(true);
  {
    // The old results go with the old run; the page's table is cleared in the same step.
    std::lock_guard page(page_lock_);
    {
      std::lock_guard lock(runs_lock_);
      current_ = run;
      runs_.push_back(run);
    }
    _send(PageFunction::clear_scan, {cleared_list(run->serial, 0, _results_version(*run, 0))});
  }
  start.unlock();

  std::string root;
  if (mode == "quick") {
    root = settings_.quick_root ? *settings_.quick_root : profile_folder();
  } else if (mode == "full") {
    root = settings_.full_root ? *settings_.full_root : full_scan_root();
  } else if (!folder.empty()) {
    root = folder;
  } else {
    try {
      root = settings_.select_folder ? settings_.select_folder() : std::string();
    } catch (...) {
      run->run->set_scanning(false);
      throw;
    }
    if (root.empty()) {
      run->run->set_scanning(false);
      return refused("no_folder", run->serial);
    }
  }
  // Cancelled while the chooser was open: the scan still starts and ends at once, as one
  // cancelled then would, so a page waiting for its end hears of it.
  const bool cancelled = run->run->is_cancelled();

  log_line("扫描", "开始扫描: " + root);
  {
    std::lock_guard page(page_lock_);
    if (_current() == run) {
      _send(PageFunction::set_scan_progress,
            {0, nlohmann::ordered_json{{"scan_id", run->serial}, {"scanned", 0}, {"total", 0}}});
    }
  }
  run->run->start({root});
  if (cancelled) return refused("cancelled", run->serial);
  nlohmann::ordered_json answer = done_for(run->serial);
  answer["mode"] = run->mode;
  answer["root"] = shown(root);
  return answer;
}

nlohmann::ordered_json Scanner::pause_scan() {
  auto run = _current();
  if (!run || !run->run->is_scanning()) return not_paused(refused("not_scanning"));
  if (run->run->is_cancelled()) return not_paused(refused("cancelled", run->serial));
  const bool paused = run->run->toggle_pause();
  log_line("扫描", paused ? "暂停" : "继续");
  // A pause answers once its workers hold: the counts it tells then stand still.
  const ScanRun::Counters c =
      paused ? run->run->settled_counters(PAUSE_SETTLE_WAIT) : run->run->counters();
  nlohmann::ordered_json answer = done_for(run->serial);
  answer["paused"] = paused;
  answer.update(counts_json(c));
  answer.update(pace_json(c));
  return answer;
}

nlohmann::ordered_json Scanner::resume_scan() {
  auto run = _current();
  if (!run || !run->run->is_scanning()) return not_paused(refused("not_scanning"));
  if (!run->run->is_paused() || !run->run->resume()) {
    return not_paused(refused("not_paused", run->serial));
  }
  log_line("扫描", "继续");
  nlohmann::ordered_json answer = done_for(run->serial);
  answer["paused"] = false;
  return answer;
}

nlohmann::ordered_json Scanner::cancel_scan() {
  auto run = _current();
  const bool running = run && run->run->is_scanning() && !run->run->is_cancelled();
  if (run) run->run->cancel();
  log_line("扫描", "取消");
  return running ? done_for(run->serial) : refused("not_scanning", run ? run->serial : 0);
}

namespace {

// The quarantine acts on the file the scan read, compared by its identity and digest; a file
// the scan did not read (the .msi rule alone judged it) is taken as the store finds it.
StoreOutcome no_store() {
  StoreOutcome outcome;
  outcome.reason = "no_store";
  return outcome;
}

// What the result actions did, id by id, in the order of their lines.
class ActionAnswer {
 public:
  void handled(const std::string& id) { handled_.push_back(id); }
  void not_found(const std::string& id) { not_found_.push_back(id); }
  void failed(const std::string& id, const ScanResult& result, const StoreOutcome& outcome) {
    nlohmann::ordered_json entry{{"id", id},
                                 {"name", shown(result.file_name)},
                                 {"reason", outcome.reason.empty() ? "failed" : outcome.reason}};
    if (!outcome.error.empty()) entry["error"] = shown(outcome.error);
    failed_.push_back(std::move(entry));
  }
  nlohmann::ordered_json to_json(const std::string& action, std::vector<std::string> kept,
                                 bool known_action) const {
    const bool whole = known_action && failed_.empty() && not_found_.empty();
    nlohmann::ordered_json answer{{"ok", whole}};
    if (!known_action) answer["reason"] = "unknown_action";
    answer["action"] = action;
    answer["handled"] = handled_;
    answer["failed"] = failed_;
    answer["not_found"] = not_found_;
    answer["kept"] = std::move(kept);
    return answer;
  }

 private:
  std::vector<std::string> handled_, not_found_;
  nlohmann::ordered_json failed_ = nlohmann::ordered_json::array();
};

bool known_action(const std::string& action) {
  return action == "process" || action == "skip";
}

QuarantineRequest quarantine_request(const ScanResult& result) {
  QuarantineRequest request{result.file_path,
                            result.threat_name.empty() ? UNKNOWN_THREAT : result.threat_name,
                            std::nullopt};
  if (result.identity && result.sha256)
    request.checked = CheckedFile{*result.identity, *result.sha256};
  return request;
}

}  // namespace

StoreOutcome Scanner::_quarantine(const ScanResult& result) {
  QuarantineManager* store = store_.get();
  if (!store) return no_store();
  const QuarantineRequest request = quarantine_request(result);
  return store->add_file_copy(request.file_path, request.reason, request.checked);
}

void Scanner::_refresh_scan_results() {
  auto run = _current();
  if (!run) return;
  // The page gets the first of what remains and how many there are; it asks for the rest as it
  // shows them. The page lock is the run's report lock: no worker's row comes in between.
  std::lock_guard page(page_lock_);
  if (_current() != run) return;
  const ScanRun::ResultsPage p = run->run->results_page(0, SCAN_RESULTS_PAGE);
  const uint64_t version = _results_version(*run, p.removals);
  _send(PageFunction::clear_scan, {cleared_list(run->serial, p.total, version)});
  for (size_t i = 0; i < p.results.size(); ++i) {
    _send(PageFunction::add_scan_row, placed_row(p.results[i], run->serial, i, p.total, version));
  }
}

nlohmann::ordered_json Scanner::handle_scan_item(const std::string& item_id,
                                                 const std::string& action) {
  log_line("扫描", "处理项目: " + item_id + ", 动作: " + action);
  ActionAnswer answer;
  auto run = _current();
  ScanResult result;
  if (!run || !run->run->find_result(item_id, &result)) {
    log_line("扫描", "未找到项目: " + item_id);
    answer.not_found(item_id);
  } else if (action == "process") {
    const StoreOutcome outcome = _quarantine(result);
    if (!outcome) {
      log_line("扫描", "隔离失败: " + result.file_name);
      answer.failed(item_id, result, outcome);
    } else {
      run->run->drop_result(item_id);
      _refresh_scan_results();
      log_line("扫描", "已隔离: " + result.file_name);
      answer.handled(item_id);
    }
  } else if (action == "skip") {
    run->run->drop_result(item_id);
    _refresh_scan_results();
    log_line("扫描", "已跳过: " + result.file_name);
    answer.handled(item_id);
  }
  return answer.to_json(action, still_found({item_id}), known_action(action));
}

nlohmann::ordered_json Scanner::handle_scan_items(const std::vector<std::string>& item_ids,
                                                  const std::string& action) {
  log_line("扫描", "批量处理 " + std::to_string(item_ids.size()) + " 个项目, 动作: " + action);
  auto run = _current();
  // Every result is looked up first, the files of a "process" go to the store as one batch,
  // and the lines follow in the ids' order. A repeated id stands for its first occurrence:
  // not found once that dropped its result, else failing or doing nothing again.
  std::vector<std::optional<ScanResult>> found =
      run ? run->run->find_results(item_ids)
          : std::vector<std::optional<ScanResult>>(item_ids.size());
  std::unordered_map<std::string_view, size_t> first;
  for (size_t i = 0; i < item_ids.size(); ++i) {
    if (found[i]) first.emplace(item_ids[i], i);
  }
  std::vector<StoreOutcome> quarantined(item_ids.size(), no_store());
  if (action == "process") {
    std::vector<QuarantineRequest> requests;
    std::vector<size_t> of;
    for (size_t i = 0; i < found.size(); ++i) {
      if (!found[i]) continue;
      requests.push_back(quarantine_request(*found[i]));
      of.push_back(i);
    }
    QuarantineManager* store = store_.get();
    if (store && !requests.empty()) {
      std::vector<StoreOutcome> done = store->add_file_copies(requests);
      for (size_t k = 0; k < of.size(); ++k) quarantined[of[k]] = std::move(done[k]);
    }
  }
  const bool drops = known_action(action);
  ActionAnswer answer;
  int handled = 0;
  std::vector<std::string> dropped;
  for (size_t i = 0; i < item_ids.size(); ++i) {
    const std::string& id = item_ids[i];
    auto earlier = first.find(id);
    const bool repeat = earlier != first.end() && earlier->second != i;
    if (!found[i] && !repeat) {
      log_line("扫描", "未找到项目: " + id);
      answer.not_found(id);
      continue;
    }
    if (repeat) {
      const size_t j = earlier->second;
      if (drops && (action == "skip" || quarantined[j].ok)) {
        log_line("扫描", "未找到项目: " + id);
        answer.not_found(id);
      } else if (action == "process") {
        log_line("扫描", "隔离失败: " + found[j]->file_name);
        answer.failed(id, *found[j], quarantined[j]);
      }
      continue;
    }
    const ScanResult& result = *found[i];
    if (action == "process") {
      if (quarantined[i].ok) {
        dropped.push_back(id);
        ++handled;
        log_line("扫描", "已隔离: " + result.file_name);
        answer.handled(id);
      } else {
        log_line("扫描", "隔离失败: " + result.file_name);
        answer.failed(id, result, quarantined[i]);
      }
    } else if (action == "skip") {
      dropped.push_back(id);
      ++handled;
      log_line("扫描", "已跳过: " + result.file_name);
      answer.handled(id);
    }
  }
  if (handled > 0) {
    run->run->drop_results(dropped);
    _refresh_scan_results();
    log_line("扫描", "批量处理完成，已处理 " + std::to_string(handled) + " 个项目");
  }
  return answer.to_json(action, still_found(item_ids), drops);
}

nlohmann::ordered_json Scanner::state() const {
  auto run = _current();
  nlohmann::ordered_json s;
  const bool scanning = run && run->run->is_scanning();
  const bool ended = !run || !run->run->started() || run->run->finished();
  const ScanRun::Counters c = run ? run->run->counters() : ScanRun::Counters{};
  const ScanRun::ResultsPage page =
      run ? run->run->results_page(0, SCAN_RESULTS_PAGE) : ScanRun::ResultsPage{};
  nlohmann::ordered_json last;
  {
    // Read after the run's flags: a run whose report is made by now has its record here.
    std::lock_guard lock(runs_lock_);
    last = last_scan_;
  }
  // Between its workers' end and its end report a run no longer scans and has not ended.
  const bool reporting =
      !scanning && !ended && !(last.is_object() && last["scan_id"] == run->serial);
  s["scan_id"] = run ? run->serial : 0;
  s["is_scanning"] = scanning;
  s["scan_paused"] = scanning && run->run->is_paused();
  s["phase"] = reporting      ? "reporting"
               : !scanning    ? "idle"
               : c.collecting ? "collecting"
                              : "checking";
  s["scanned_count"] = c.scanned_count;
  s["total"] = c.total;
  s["percent"] = run ? c.percent : 0;
  s["risk_count"] = c.risk_count;
  s.update(pace_json(c));
  s["account"] = run ? run->run->account().to_json() : ScanAccount{}.to_json();
  s["results"] = result_records(page.results);
  s["results_total"] = page.total;
  s["results_version"] = run ? _results_version(*run, page.removals) : 0;
  s["last_scan"] = std::move(last);
  return s;
}

nlohmann::ordered_json Scanner::results(size_t offset, size_t count) const {
  auto run = _current();
  const ScanRun::ResultsPage page =
      run ? run->run->results_page(offset, std::min(count, SCAN_RESULTS_MAX_PAGE))
          : ScanRun::ResultsPage{};
  nlohmann::ordered_json out;
  out.update(list_info(page.total, run ? _results_version(*run, page.removals) : 0));
  out["offset"] = offset;
  out["results"] = result_records(page.results);
  return out;
}

std::vector<std::string> Scanner::still_found(const std::vector<std::string>& ids) const {
  auto run = _current();
  return run ? run->run->present(ids) : std::vector<std::string>{};
}

}  // namespace qorva
