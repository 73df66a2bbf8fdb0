// The bridge's view of the engines' content: what the page shows of it, "Update now", and the
// page told when new content is in use.
#include <chrono>
#include <memory>

#include "common/log.h"
#include "common/text.h"
#include "console/bridge.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/launcher.h"
#include "platform/time_text.h"
#include "update/content_store.h"
#include "update/updater.h"

namespace qorva {

namespace {

// Days since the content was made; -1 when its date is not known.
double age_days(const ContentVersion& content) {
  // The result keeps its fraction: content made 36 hours ago gives 1.5.
  return content.created > 0 ? (wall_seconds() - static_cast<double>(content.created)) / 86400.0
                             : -1.0;
}

// The demonstration flag outranks age, so demonstration content is reported as such however new it
// is. The test of created is needed beside the age: an unknown date gives -1.0, which would
// otherwise compare as younger than the limit and pass for fresh.
TrayContent status_of(const ContentVersion& content) {
  if (content.demonstration) return TrayContent::demonstration;
  const bool fresh = content.created > 0 && age_days(content) < CONTENT_FRESH_DAYS;
  return fresh ? TrayContent::current : TrayContent::out_of_date;
}

// The switch has no default, so a compiler can warn when a new TrayContent value lacks its key.
// The return after it covers a value outside the enumerators.
const char* status_key(TrayContent status) {
  switch (status) {
    case TrayContent::current:
      return "protected";
    case TrayContent::demonstration:
      return "demonstration";
    case TrayContent::out_of_date:
      return "out_of_date";
  }
  return "out_of_date";
}

}  // namespace

TrayContent Bridge::content_status() {
  return status_of(engines_.current()->content);
}

nlohmann::ordered_json Bridge::content_state() {
  // Holding the pointer keeps this set alive while `content` refers into it, and takes every field
  // from the same set even if a reload publishes another meanwhile.
  const std::shared_ptr<const EngineSet> set = engines_.current();
  const ContentVersion& content = set->content;
  nlohmann::ordered_json state;
  state["version"] = content.version;
  state["created"] = content.created;
  state["demonstration"] = content.demonstration;
  state["age_days"] = age_days(content);
  state["status"] = status_key(status_of(content));
  state["last_check"] = last_update_check(content_folders());
  // Without the updater there is nothing "Update now" could start.
  state["updater"] = path_exists(InstallPaths::under(install_root()).updater);
  state["mirrors"] = configured_mirrors(update_target_folder());
  return state;
}

void Bridge::content_changed(bool reloaded) {
  // Built anew from the set now in the holder, so a reload must publish before it calls this.
  nlohmann::ordered_json state = content_state();
  state["reloaded"] = reloaded;
  page_.call(PageFunction::show_content, {std::move(state)});
}

nlohmann::ordered_json Bridge::update_now() {
  const std::string updater = InstallPaths::under(install_root()).updater;
  nlohmann::ordered_json answer{{"ok", true}};
  std::string error;
  // Tested before the launch so that an absent updater gets its own reason; both failures then
  // share the log line and answer below.
  if (!path_exists(updater)) {
    error = "missing: " + updater;
  } else if (launch_program(updater, &error)) {
    log_line("更新", "已启动更新: " + updater);
    // ok means only that the updater was started, not that an update was found or finished.
    return answer;
  }
  log_line("更新", "更新启动失败: " + error);
  answer["ok"] = false;
  answer["error"] = shown_text(error);
  return answer;
}

nlohmann::ordered_json Bridge::set_mirrors(const std::vector<std::string>& urls) {
  const std::string folder = update_target_folder();
  if (Result<> written = write_mirrors(folder, urls); !written.ok()) {
    log_line("设置", "镜像未保存: " + written.error().message());
    return {{"ok", false}, {"error", shown_text(written.error().message())}};
  }
  log_line("设置", "镜像 = " + std::to_string(urls.size()) + " 个");
  // The list is read back from the folder, not echoed from `urls`, so the page gets what
  // content_state would now report.
  return {{"ok", true}, {"mirrors", configured_mirrors(folder)}};
}

}  // namespace qorva
