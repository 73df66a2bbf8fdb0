/*
 * Turns a check's verdict into its consequences, in a fixed order: quarantine first, since the
 * balloon, the line and the record all depend on whether it succeeded. The setters may run while
 * checks report, so they share a mutex with the reporting path.
 */
#include "defense/guard_response.h"

#include <exception>

#include "common/log.h"

namespace qorva {

GuardResponse::GuardResponse(const QuarantineHolder& store, Notifier notify, std::string tag)
    : store_(store), notify_(std::move(notify)), tag_(std::move(tag)) {}

void GuardResponse::set_interception_callback(std::function<void(const Interception&)> callback) {
  std::lock_guard lock(mutex_);
  told_ = std::move(callback);
}

void GuardResponse::set_icon_path(std::string icon_path) {
  std::lock_guard lock(mutex_);
  icon_path_ = std::move(icon_path);
}

void GuardResponse::line(const std::string& text) const {
  log_line(tag_, text);
}

void GuardResponse::not_checked(const std::string& path, const std::string& why) {
  line("未检查: " + path + " (" + why + ")");
}

bool GuardResponse::threat(const std::string& path, const CheckResult& result,
                           const std::string& source, bool refused) {
  bool quarantined = false;
  // Without a store, `quarantined` stays false and the threat is still told, as one not
  // quarantined.
  if (QuarantineManager* store = store_.get()) {
    quarantined = store->add_file_copy(path, result.label, result.checked()).ok;
  }
  // Copied under the lock but used after it is released: a callback that calls a setter here would
  // otherwise deadlock on `mutex_`.
  std::function<void(const Interception&)> told;
  std::string icon;
  {
    std::lock_guard lock(mutex_);
    told = told_;
    icon = icon_path_;
  }
  // A threat that could not be quarantined gets no balloon, only the line and the record.
  if (quarantined && notify_) {
    try {
      notify_("QORVA Security", user_text(language_.load(), UserText::threat_blocked, {path}),
              icon.empty() ? std::nullopt : std::optional<std::string>(icon));
    } catch (const std::exception&) {
      // a balloon that cannot be shown is the notifier's matter; the line follows
    }
  }
  const std::string what = path + " - " + result.label + " (引擎: " + result.engine + ")";
  // A refused file gets two lines, the refusal and then the quarantine's outcome.
  if (refused) line("已阻止运行: " + what);
  line((quarantined ? "已隔离威胁: " : "发现威胁, 未能隔离: ") + what);
  if (told) {
    told(Interception{path, result.label, result.engine, result.score, quarantined, source});
  }
  return quarantined;
}

}  // namespace qorva
