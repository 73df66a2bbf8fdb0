#include "defense/file_guard.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "platform/install_paths.h"

namespace qorva {
namespace {

// Downloads are taken whole, up to the window's top: the model is asked only for programs.
constexpr CheckOrder DOWNLOAD_ORDER{"download", false, false, false};

// How long a check waits for a writer that still holds the file (Windows).
constexpr std::chrono::milliseconds WRITER_PATIENCE{2000};
constexpr size_t MAX_PROBLEMS_TOLD = 64;

constexpr const char* IN_PROGRESS_SUFFIXES[] = {".crdownload", ".part", ".download", ".partial"};

bool has_scan_extension(const std::string& path) {
  return std::any_of(std::begin(SCAN_EXTENSIONS), std::end(SCAN_EXTENSIONS),
                     [&](const char* ext) { return ends_with_ignore_case(path, ext); });
}

// The file begins as a Windows or an ELF program. The file is read from its start and left
// there again.
bool begins_as_program(RegularFile& file) {
  unsigned char head[4] = {};
  size_t got = 0;
  while (got < sizeof head) {
    const Result<size_t> n = file.read(head + got, sizeof head - got);
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  const bool program =
      (got >= 2 && head[0] == 'M' && head[1] == 'Z') || (got == 4 && std::memcmp(head,
                                                                                 "\x7f"
                                                                                 "ELF",
                                                                                 4) == 0);
  if (!file.rewind().ok()) return false;
  return program;
}

}  // namespace

bool is_in_progress_name(const std::string& path) {
  return std::any_of(std::begin(IN_PROGRESS_SUFFIXES), std::end(IN_PROGRESS_SUFFIXES),
                     [&](const char* suffix) { return ends_with_ignore_case(path, suffix); });
}

FileGuard::FileGuard(const EngineHolder& engines, const QuarantineHolder& store,
                     GuardResponse::Notifier notify, FileGuardOptions options, OpenWatch open_watch)
    : engines_(engines),
      options_(std::move(options)),
      open_watch_(std::move(open_watch)),
      response_(store, std::move(notify), options_.tag),
      pool_([this](Item& item) { _check(item.key); }, options_.limits, [this] { _refill(); }) {}

FileGuard::~FileGuard() {
  std::lock_guard lock(switch_mutex_);
  enabled_ = false;
  _close_watch();
}

void FileGuard::_close_watch() {
  if (reader_.joinable()) {
    reader_.request_stop();
    if (watch_) watch_->wake();
    reader_.join();
  }
  watch_.reset();  // its end answers every exec it still holds, allowed
}

bool FileGuard::set_enabled(bool on) {
  std::lock_guard lock(switch_mutex_);
  if (!on) {
    enabled_ = false;
    _close_watch();
    std::lock_guard spill(spill_mutex_);
    spill_.clear();
    spilled_.clear();
    return true;
  }
  if (watch_) {
    enabled_ = true;
    return true;
  }
  if (!open_watch_) return false;
  Result<OpenedWatch> opened = open_watch_();
  if (!opened.ok() || !opened->watch) {
    {
      std::lock_guard state(state_mutex_);
      open_failed_ = true;
    }
    _problem("无法监视: " + (opened.ok() ? std::string("no watch") : opened.error().message()));
    return false;
  }
  watch_ = std::move(opened->watch);
  {
    std::lock_guard state(state_mutex_);
    road_ = opened->road;
    open_failed_ = false;
  }
  enabled_ = true;
  try {
    reader_ =
        std::jthread([this, source = watch_.get()](std::stop_token stop) { _read(stop, source); });
  } catch (const std::system_error& e) {
    enabled_ = false;
    watch_.reset();
    _problem(std::string("无法监视: ") + e.what());
    return false;
  }
  return true;
}

bool FileGuard::available() const {
  std::lock_guard lock(state_mutex_);
  return open_watch_ && !open_failed_;
}

std::string FileGuard::road() const {
  std::lock_guard lock(state_mutex_);
  return road_;
}

std::string FileGuard::problem() const {
  std::lock_guard lock(state_mutex_);
  return problem_;
}

void FileGuard::set_exclusions(Exclusions exclusions) {
  std::lock_guard lock(state_mutex_);
  exclusions_ = std::move(exclusions);
}

FileGuard::Counts FileGuard::counts() const {
  return {checked_.load(), threats_.load(), not_checked_.load(), spilled_count_.load(),
          lost_.load()};
}

void FileGuard::_problem(const std::string& text) {
  {
    std::lock_guard lock(state_mutex_);
    // Each trouble once; a watch that keeps finding new ones is not let grow the record.
    if (problems_told_.size() >= MAX_PROBLEMS_TOLD || !problems_told_.insert(text).second) return;
    if (problem_.empty()) problem_ = text;
  }
  response_.line(text);
}

void FileGuard::_read(std::stop_token stop, FileWatch* watch) {
  while (!stop.stop_requested()) {
    try {
      take(watch->wait(stop, std::chrono::seconds(1)));
    } catch (const std::exception& e) {
      _problem(std::string("监视出错: ") + e.what());
      return;
    }
  }
}

void FileGuard::take(const std::vector<FileEvent>& events) {
  for (const FileEvent& event : events) _take(event);
}

void FileGuard::_take(const FileEvent& event) {
  if (event.request) {
    // Held by the kernel: answered by the exec refusal, or at once.
    if (options_.exec) {
      options_.exec(event);
    } else {
      event.request->allow();
    }
    return;
  }
  if (event.kind == FileEventKind::problem) {
    _problem("监视出错: " + event.problem);
    return;
  }
  if (event.kind == FileEventKind::rescan_needed) {
    // What was lost cannot be named: the user is told where, so a scan can look.
    _problem("部分文件事件已丢失, 建议扫描: " + event.path);
    return;
  }
  if (!enabled_ || event.path.empty()) return;
  // A file is checked when it is closed after writing or put in place; a new name alone says
  // nothing of its bytes yet.
  if (event.kind != FileEventKind::closed_written && event.kind != FileEventKind::moved_in) {
    return;
  }
  if (std::any_of(options_.own_folders.begin(), options_.own_folders.end(),
                  [&](const std::string& own) { return path_within(event.path, own); })) {
    return;
  }
  if (options_.every_type && is_in_progress_name(event.path)) return;
  {
    std::lock_guard lock(state_mutex_);
    if (exclusions_.excludes_file(event.path)) return;
  }
  _offer(event.path);
}

void FileGuard::_offer(std::string path) {
  std::lock_guard lock(spill_mutex_);
  // Once something waits in the spill list, new paths wait behind it: the oldest go first.
  if (spill_.empty() && pool_.offer(Item{path}) != PoolOffer::no_room) return;
  if (spilled_.count(path)) return;
  if (spill_.size() >= options_.spill_limit) {
    if (episode_lost_++ == 0) response_.line("暂存队列已满, 部分新文件将不被检查");
    ++lost_;
    return;
  }
  if (spill_.empty() && episode_spilled_ == 0) response_.line("检查队列已满, 新文件暂存待查");
  ++episode_spilled_;
  ++spilled_count_;
  spilled_.insert(path);
  spill_.push_back(std::move(path));
}

void FileGuard::_refill() {
  std::lock_guard lock(spill_mutex_);
  while (!spill_.empty()) {
    if (pool_.offer(Item{spill_.front()}) == PoolOffer::no_room) return;
    spilled_.erase(spill_.front());
    spill_.pop_front();
  }
  if (episode_spilled_ == 0) return;
  std::string text =
      "检查队列曾满: " + std::to_string(episode_spilled_) + " 个文件暂存后已交给检查";
  if (episode_lost_) text += ", " + std::to_string(episode_lost_) + " 个文件未能检查";
  response_.line(text);
  episode_spilled_ = episode_lost_ = 0;
}

bool FileGuard::wait_idle(std::chrono::duration<double> limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    if (!pool_.wait_idle(left)) return false;
    {
      std::lock_guard lock(spill_mutex_);
      if (spill_.empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a worker refills it now
  }
}

void FileGuard::_check(const std::string& path) {
  if (!enabled_) return;
  // Windows tells of writes, not closes: the file is taken once its writer lets it go.
  Result<RegularFile> opened = open_when_written(path, WRITER_PATIENCE);
  if (!opened.ok()) {
    // Gone again, or no file at all: nothing to check. Anything else could not be read.
    const EntryFacts facts = entry_facts(path);
    if (facts.kind == EntryFacts::Kind::missing || facts.kind == EntryFacts::Kind::folder ||
        facts.kind == EntryFacts::Kind::other || is_not_regular(opened.error())) {
      return;
    }
    // Unread, a file is known as one to check by its name alone (its first bytes are unread).
    if (!options_.every_type && !has_scan_extension(path)) return;
    ++not_checked_;
    response_.not_checked(path, opened.error().message());
    return;
  }
  RegularFile& file = *opened;
  const uint64_t size = file.size();
  const bool program = has_scan_extension(path) || begins_as_program(file);
  if (options_.every_type ? size > CHECK_MAX_BYTES : (!program || !SCAN_ORDER.takes_size(size))) {
    return;
  }
  const std::shared_ptr<const EngineSet> current = engines_.current();
  EngineSet lists_only;
  const EngineSet* set = current.get();
  if (options_.every_type && !program) {
    // An archive, a document: judged by its digest; the model knows programs only.
    lists_only = *current;
    lists_only.model_switched_off = true;
    set = &lists_only;
  }
  CheckInput input;
  input.path = path;
  input.file = &file;
  input.cancelled = options_.pace;
  const CheckResult result = check(*set, input, options_.every_type ? DOWNLOAD_ORDER : SCAN_ORDER);
  if (result.state == CheckState::unreadable) {
    ++not_checked_;
    response_.not_checked(path, reason_name(result.reason));
    return;
  }
  ++checked_;
  if (result.state != CheckState::threat) return;
  ++threats_;
  response_.threat(path, result, options_.source);
}

}  // namespace qorva
