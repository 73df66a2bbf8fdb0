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

nlohmann::ordered_json score_json(const std::optional<double>& score) {
  return score ? nlohmann::ordered_json(*score) : nlohmann::ordered_json(nullptr);
}

// A path need not be UTF-8, a page call's text must: the row shows every byte (the ill-formed
// ones marked), and the id still acts on the file itself.
std::string shown(const std::string& text) {
  return shown_text(text);
}

PageArgs row_args(const ScanResult& r) {
  nlohmann::ordered_json found{
      {"threat_name", r.threat_name}, {"engine", r.engine}, {"score", score_json(r.score)}};
  return {shown(r.file_name), shown(r.file_path), "risk", r.id, std::move(found)};
}

// The list of results the page mirrors: how many there are, and which list they are.
nlohmann::ordered_json list_info(size_t total, uint64_t version) {
  return {{"results_total", total}, {"results_version", version}};
}

// A row with its place in that list, so that a page that missed calls knows where it goes.
PageArgs placed_row(const ScanResult& r, size_t index, size_t total, uint64_t version) {
  PageArgs args = row_args(r);
  args[4]["index"] = index;
  args[4].update(list_info(total, version));
  return args;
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
  std::unique_ptr<RunListener> listener;
  std::unique_ptr<ScanRun> run;
};

// Tells the page what a run does, while the run is the latest accepted one: a cancelled scan
// that a new one has replaced no longer speaks to the page.
class Scanner::RunListener : public ScanListener {
 public:
  RunListener(Scanner& scanner, Run& self) : scanner_(scanner), self_(self) {}

  void on_progress(int percent, int scanned, size_t total) override {
    if (!_current()) return;
    scanner_._send("setScanProgress", {percent, progress_record(scanned, total)});
  }
  void on_threat(const ScanResult& result) override {
    if (!_current()) return;
    // Told right after it was added (under the report lock): it is the last one.
    const ScanRun::ResultsPage now = self_.run->results_page(SIZE_MAX, 0);
    scanner_._send("addScanRow", placed_row(result, now.total ? now.total - 1 : 0, now.total,
                                            Scanner::_results_version(self_, now.removals)));
  }
  void on_empty() override { _finish(0, 0, false); }
  void on_done(int scanned, int risks) override { _finish(scanned, risks, true); }
  void on_error(const std::string&) override { _finish(0, 0, false); }

 private:
  static nlohmann::ordered_json progress_record(int scanned, size_t total) {
    return {{"scanned", scanned}, {"total", total}};
  }
  bool _current() const {
    std::lock_guard lock(scanner_.runs_lock_);
    return scanner_.current_.get() == &self_;
  }
  void _finish(int scanned, int risks, bool with_progress) {
    nlohmann::ordered_json summary{
        {"time", local_time_text("%Y-%m-%d %H:%M:%S")},
        {"mode", self_.mode},
        {"scanned", scanned},
        {"risks", risks},
        {"cancelled", self_.run->is_cancelled()},
        {"not_searched", self_.run->extensions_not_searched()},
        {"links_not_followed", self_.run->counters().links_not_followed}};
    {
      std::lock_guard lock(scanner_.runs_lock_);
      if (scanner_.current_.get() != &self_) return;
      scanner_.last_scan_ = summary;
    }
    if (with_progress) {
      const size_t total = self_.run->counters().total;
      scanner_._send("setScanProgress", {100, progress_record(scanned, total)});
    }
    scanner_._send("scanDone", {risks, summary});
    // The page's calls that failed meanwhile are told now, whether or not it listens.
    scanner_.page_failures_.settle();
  }

  Scanner& scanner_;
  Run& self_;
};

Scanner::Scanner(const Engines& engines, PageChannel& page, ScannerSettings settings)
    : engines_(engines), page_(page), settings_(std::move(settings)) {}

Scanner::~Scanner() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(runs_lock_);
    current_.reset();
    runs = std::move(runs_);
  }
  for (auto& r : runs) r->run->cancel();
  runs.clear();  // each run joins its coordinator and workers
}

bool Scanner::_send(const char* function, const PageArgs& args) {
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
      if (r == current_ || (r->run->started() && !r->run->finished())) return false;
      done.push_back(r);
      return true;
    });
  }
  // Destroyed here, outside the lock: a finished run's join returns at once.
}

void Scanner::start_scan(const std::string& mode) {
  std::unique_lock start(start_lock_);
  if (auto old = _current(); old && old->run->is_scanning()) {
    // A cancelled scan is over once its workers are, which they soon are (a cancel reaches
    // their reads): the new one waits for that, so it never runs beside the old one.
    if (!old->run->is_cancelled() || !old->run->wait_over(CANCELLED_RUN_WAIT)) return;
  }
  _reap_finished();

  ScanRunSettings run_settings;
  run_settings.workers = settings_.workers;
  run_settings.scorer = settings_.scorer;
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
    _send("clearScan", {list_info(0, _results_version(*run, 0))});
  }
  start.unlock();

  std::string root;
  if (mode == "quick") {
    root = settings_.quick_root ? *settings_.quick_root : profile_folder();
  } else if (mode == "full") {
    root = settings_.full_root ? *settings_.full_root : full_scan_root();
  } else {
    try {
      root = settings_.select_folder ? settings_.select_folder() : std::string();
    } catch (...) {
      run->run->set_scanning(false);
      throw;
    }
    if (root.empty()) {
      run->run->set_scanning(false);
      return;
    }
  }
  // Cancelled while the chooser was open: the user no longer wants this scan.
  if (run->run->is_cancelled()) return;

  log_line("扫描", "开始扫描: " + root);
  {
    std::lock_guard page(page_lock_);
    if (_current() == run) {
      _send("setScanProgress", {0, nlohmann::ordered_json{{"scanned", 0}, {"total", 0}}});
    }
  }
  run->run->start({root});
}

bool Scanner::pause_scan() {
  auto run = _current();
  if (!run || !run->run->is_scanning() || run->run->is_cancelled()) return false;
  const bool paused = run->run->toggle_pause();
  log_line("扫描", paused ? "暂停" : "继续");
  return paused;
}

bool Scanner::resume_scan() {
  auto run = _current();
  if (!run || !run->run->is_scanning() || !run->run->is_paused()) return false;
  if (!run->run->resume()) return false;
  log_line("扫描", "继续");
  return true;
}

void Scanner::cancel_scan() {
  if (auto run = _current()) run->run->cancel();
  log_line("扫描", "取消");
}

namespace {

// The quarantine acts on the file the scan read, compared by its identity and digest; a file
// the scan did not read (the .msi rule alone judged it) is taken as the store finds it.
QuarantineRequest quarantine_request(const ScanResult& result) {
  QuarantineRequest request{result.file_path,
                            result.threat_name.empty() ? UNKNOWN_THREAT : result.threat_name,
                            std::nullopt};
  if (result.identity && result.sha256)
    request.checked = CheckedFile{*result.identity, *result.sha256};
  return request;
}

}  // namespace

bool Scanner::_quarantine(const ScanResult& result) {
  QuarantineManager* store = engines_.quarantine_manager.get();
  if (!store) return false;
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
  _send("clearScan", {list_info(p.total, version)});
  for (size_t i = 0; i < p.results.size(); ++i) {
    _send("addScanRow", placed_row(p.results[i], i, p.total, version));
  }
}

void Scanner::handle_scan_item(const std::string& item_id, const std::string& action) {
  log_line("扫描", "处理项目: " + item_id + ", 动作: " + action);
  auto run = _current();
  ScanResult result;
  if (!run || !run->run->find_result(item_id, &result)) {
    log_line("扫描", "未找到项目: " + item_id);
    return;
  }
  if (action == "process") {
    if (!_quarantine(result)) {
      log_line("扫描", "隔离失败: " + result.file_name);
      return;
    }
    run->run->drop_result(item_id);
    _refresh_scan_results();
    log_line("扫描", "已隔离: " + result.file_name);
  } else if (action == "skip") {
    run->run->drop_result(item_id);
    _refresh_scan_results();
    log_line("扫描", "已跳过: " + result.file_name);
  }
}

void Scanner::handle_scan_items(const std::vector<std::string>& item_ids,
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
  std::vector<bool> quarantined(item_ids.size(), false);
  if (action == "process") {
    std::vector<QuarantineRequest> requests;
    std::vector<size_t> of;
    for (size_t i = 0; i < found.size(); ++i) {
      if (!found[i]) continue;
      requests.push_back(quarantine_request(*found[i]));
      of.push_back(i);
    }
    QuarantineManager* store = engines_.quarantine_manager.get();
    if (store && !requests.empty()) {
      const std::vector<bool> done = store->add_file_copies(requests);
      for (size_t k = 0; k < of.size(); ++k) quarantined[of[k]] = done[k];
    }
  }
  const bool drops = action == "skip" || action == "process";
  int handled = 0;
  std::vector<std::string> dropped;
  for (size_t i = 0; i < item_ids.size(); ++i) {
    const std::string& id = item_ids[i];
    auto earlier = first.find(id);
    const bool repeat = earlier != first.end() && earlier->second != i;
    if (!found[i] && !repeat) {
      log_line("扫描", "未找到项目: " + id);
      continue;
    }
    if (repeat) {
      const size_t j = earlier->second;
      if (drops && (action == "skip" || quarantined[j])) {
        log_line("扫描", "未找到项目: " + id);
      } else if (action == "process") {
        log_line("扫描", "隔离失败: " + found[j]->file_name);
      }
      continue;
    }
    const ScanResult& result = *found[i];
    if (action == "process") {
      if (quarantined[i]) {
        dropped.push_back(id);
        ++handled;
        log_line("扫描", "已隔离: " + result.file_name);
      } else {
        log_line("扫描", "隔离失败: " + result.file_name);
      }
    } else if (action == "skip") {
      dropped.push_back(id);
      ++handled;
      log_line("扫描", "已跳过: " + result.file_name);
    }
  }
  if (handled > 0) {
    run->run->drop_results(dropped);
    _refresh_scan_results();
    log_line("扫描", "批量处理完成，已处理 " + std::to_string(handled) + " 个项目");
  }
}

nlohmann::ordered_json Scanner::state() const {
  auto run = _current();
  nlohmann::ordered_json s;
  const bool scanning = run && run->run->is_scanning();
  const ScanRun::Counters c = run ? run->run->counters() : ScanRun::Counters{};
  s["is_scanning"] = scanning;
  s["scan_paused"] = scanning && run->run->is_paused();
  s["phase"] = !scanning ? "idle" : c.collecting ? "collecting" : "checking";
  s["scanned_count"] = c.scanned_count;
  s["total"] = c.total;
  s["percent"] = run ? c.percent : 0;
  s["risk_count"] = c.risk_count;
  const ScanRun::ResultsPage page =
      run ? run->run->results_page(0, SCAN_RESULTS_PAGE) : ScanRun::ResultsPage{};
  s["results"] = result_records(page.results);
  s["results_total"] = page.total;
  s["results_version"] = run ? _results_version(*run, page.removals) : 0;
  {
    std::lock_guard lock(runs_lock_);
    s["last_scan"] = last_scan_;
  }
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
