/*
 * Runs up to three file guards over one engine set and one quarantine store: one for files, one
 * for downloads and, where the roads bring an exec watch, one that passes its events to an
 * ExecGuard. The two keys reach the first two through _guard; the exec watch has no key and
 * follows p_file. What _apply_lists hands out depends on whether download protection is on, so a
 * switch of p_dl runs it again just as new lists do.
 */
#include "console/file_protection.h"

#include <optional>
#include <utility>

#include "platform/install_paths.h"
#include "platform/process.h"

namespace qorva {
namespace {

// This process, and what it started, however far down (the tools, what they start).
bool started_by_this_process(int pid) {
  // Climbs from pid through its parents until it meets this process: with own 700, the chain 900,
  // 800, 700 answers true in the third round. A pid of 1 or less or an unknown parent ends the
  // climb with false, and the cap of 64 rounds ends it even if the parents read on the way form a
  // loop.
  const int own = current_process_id();
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == own) return true;
    const std::optional<int> parent = parent_process_id(pid);
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace

FileProtection::FileProtection(const EngineHolder& engines, const QuarantineHolder& store,
                               GuardResponse::Notifier notify, ProtectionRoads roads)
    : roads_(std::move(roads)) {
  FileGuardOptions files;
  files.own_folders = roads_.own_folders;
  files_ = std::make_unique<FileGuard>(engines, store, notify, files, roads_.files);
  FileGuardOptions downloads = files;
  downloads.source = "download";
  downloads.tag = "下载防护";
  downloads.every_type = true;
  downloads_ = std::make_unique<FileGuard>(engines, store, notify, downloads, roads_.downloads);
  if (roads_.execs) {
    ExecGuardOptions refusal;
    refusal.own_process = started_by_this_process;
    exec_ = std::make_unique<ExecGuard>(engines, store, notify, refusal);
    FileGuardOptions execs = files;
    // The handler keeps a bare pointer, so exec_ must outlive exec_watch_: the class declares
    // exec_watch_ later, which destroys it first.
    execs.exec = [exec = exec_.get()](const FileEvent& event) { exec->handle(event); };
    exec_watch_ = std::make_unique<FileGuard>(engines, store, notify, execs, roads_.execs);
  }
  _apply_lists();
}

FileProtection::~FileProtection() {
  close();
}

void FileProtection::close() {
  // The readers first, so no request comes in after the refusal answered what it holds.
  if (exec_watch_) exec_watch_->set_enabled(false);
  if (exec_) exec_->close();
  files_->set_enabled(false);
  downloads_->set_enabled(false);
}

FileGuard* FileProtection::_guard(std::string_view key) const {
  if (key == "p_file") return files_.get();
  if (key == "p_dl") return downloads_.get();
  // An unknown key gives null, which set, is_on and available each turn into false.
  return nullptr;
}

bool FileProtection::set(std::string_view key, bool on) {
  FileGuard* guard = _guard(key);
  if (!guard) return false;
  const bool now = guard->set_enabled(on);
  // With on true but now false, the exec watch is switched off. Its own result is left out of the
  // answer, which speaks for p_file alone; roads() and problems() tell of it.
  if (key == "p_file" && exec_watch_) {
    // The exec refusal goes with file protection; where it cannot be had, the active defense
    // meets new programs as before.
    exec_watch_->set_enabled(on && now);
  }
  // After the switch, since _apply_lists reads is_enabled() to decide which guard covers the
  // downloads folder.
  if (key == "p_dl") {
    std::lock_guard lock(lists_mutex_);
    _apply_lists();
  }
  return now;
}

bool FileProtection::is_on(std::string_view key) const {
  const FileGuard* guard = _guard(key);
  return guard && guard->is_enabled();
}

bool FileProtection::available(std::string_view key) const {
  const FileGuard* guard = _guard(key);
  return guard && guard->available();
}

nlohmann::ordered_json FileProtection::roads() const {
  const bool refusing = exec_watch_ && exec_watch_->is_enabled();
  return {{"p_file", files_->road()},
          {"p_dl", downloads_->road()},
          {"exec", refusing ? "fanotify" : "active_defense"}};
}

nlohmann::ordered_json FileProtection::problems() const {
  nlohmann::ordered_json told = nlohmann::ordered_json::object();
  if (const std::string p = files_->problem(); !p.empty()) told["p_file"] = p;
  if (const std::string p = downloads_->problem(); !p.empty()) told["p_dl"] = p;
  if (exec_watch_) {
    if (const std::string p = exec_watch_->problem(); !p.empty()) told["exec"] = p;
  }
  return told;
}

void FileProtection::set_interception_callback(std::function<void(const Interception&)> callback) {
  files_->response().set_interception_callback(callback);
  downloads_->response().set_interception_callback(callback);
  if (exec_) exec_->response().set_interception_callback(callback);
}

void FileProtection::set_language(Language language) {
  files_->response().set_language(language);
  downloads_->response().set_language(language);
  if (exec_) exec_->response().set_language(language);
}

void FileProtection::set_icon_path(const std::string& icon_path) {
  files_->response().set_icon_path(icon_path);
  downloads_->response().set_icon_path(icon_path);
  if (exec_) exec_->response().set_icon_path(icon_path);
}

void FileProtection::set_user_lists(UserLists lists) {
  std::lock_guard lock(lists_mutex_);
  lists_ = std::move(lists);
  _apply_lists();
}

// Under lists_mutex_ (or before anyone else can reach this).
void FileProtection::_apply_lists() {
  const Exclusions exclusions = exclusions_of(lists_);
  downloads_->set_exclusions(exclusions);
  if (exec_) exec_->set_exclusions(exclusions);
  if (downloads_->is_enabled() && !roads_.downloads_folder.empty()) {
    // Download protection checks its folder whole: file protection leaves it to it.
    files_->set_exclusions(Exclusions(lists_, {quarantine_path(), roads_.downloads_folder}));
  } else {
    // With p_dl off, or no downloads folder known, file protection covers that folder itself.
    files_->set_exclusions(exclusions);
  }
}

}  // namespace qorva
