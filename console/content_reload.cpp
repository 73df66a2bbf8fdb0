#include "console/content_reload.h"

#include <memory>

#include "common/log.h"
#include "platform/install_paths.h"
#include "platform/json_file.h"
#include "update/content_store.h"

namespace qorva {

ContentReloader::ContentReloader(EngineHolder& engines, Told told, std::vector<std::string> folders,
                                 std::string install_engine, std::chrono::milliseconds poll)
    : engines_(engines),
      told_(std::move(told)),
      folders_(std::move(folders)),
      install_engine_(std::move(install_engine)),
      poll_(poll),
      // What stands now is what the loader chooses from: only a later change is news.
      stamp_(_stamp()),
      thread_([this](std::stop_token stop) { _loop(stop); }) {}

ContentReloader::ContentReloader(EngineHolder& engines, Told told)
    : ContentReloader(engines, std::move(told), content_folders(),
                      InstallPaths::under(install_root()).engine) {}

ContentReloader::~ContentReloader() {
  thread_.request_stop();
  pause_.wake();
  thread_.join();
}

std::string ContentReloader::_stamp() const {
  // Every update renames a new pointer into place and records its check: their texts change.
  std::string stamp;
  for (const std::string& folder : folders_) {
    if (folder.empty()) continue;
    for (const char* name : {CONTENT_POINTER_NAME, LAST_CHECK_NAME}) {
      stamp += read_text_file(join_path(folder, name)).value_or(std::string());
      stamp += '\n';
    }
  }
  return stamp;
}

bool ContentReloader::reload_if_changed() {
  std::lock_guard lock(reload_mutex_);
  const std::shared_ptr<const EngineSet> in_use = engines_.current();
  // The loader has not published yet: its own choice will be the newest.
  if (in_use->content.folder.empty()) return false;
  std::string stamp = _stamp();
  if (stamp == stamp_) return false;
  const ContentChoice choice = choose_content(install_engine_, folders_);
  const bool changed = choice.content != in_use->content;
  if (changed) {
    log_line("更新", "正在载入新内容: " + content_line(choice.content));
    engines_.publish(std::make_shared<const EngineSet>(load_engine_set(choice)));
    log_line("更新", "已载入新内容, 无需重启: " + content_line(choice.content));
  }
  stamp_ = std::move(stamp);
  if (told_) told_(choice.content, changed);
  return changed;
}

void ContentReloader::_loop(std::stop_token stop) {
  while (pause_.sleep_for(stop, poll_)) {
    try {
      reload_if_changed();
    } catch (const std::exception& e) {
      // The content in use stays; the next look tries again.
      log_line("更新", std::string("载入新内容失败: ") + e.what());
    }
  }
}

}  // namespace qorva
