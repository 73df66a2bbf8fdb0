#pragma once
// What the file, download and exec guards do with what their checks found: a threat goes to
// the quarantine by the identity the check read, a balloon says so, and a line and a record
// tell it; a file that could not be read is said as not checked, never as safe.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/user_texts.h"
#include "defense/interception.h"
#include "engines/check.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {

class GuardResponse {
 public:
  using Notifier = std::function<bool(const std::string& title, const std::string& message,
                                      const std::optional<std::string>& icon_path)>;

  // `tag` names the lines ("文件防护"); the store is taken as it stands at each threat.
  GuardResponse(const QuarantineHolder& store, Notifier notify, std::string tag);
  GuardResponse(const GuardResponse&) = delete;
  GuardResponse& operator=(const GuardResponse&) = delete;

  void set_interception_callback(std::function<void(const Interception&)> callback);
  void set_language(Language language) { language_.store(language); }
  void set_icon_path(std::string icon_path);

  // Quarantines the file the check read and tells it as `source` ("file", "download", "exec");
  // `refused`: the file was kept from running. True when it went to the quarantine.
  bool threat(const std::string& path, const CheckResult& result, const std::string& source,
              bool refused = false);
  // "未检查: {path} ({why})".
  void not_checked(const std::string& path, const std::string& why);
  void line(const std::string& text) const;

 private:
  const QuarantineHolder& store_;
  const Notifier notify_;
  const std::string tag_;
  std::atomic<Language> language_{Language::zh};
  std::mutex mutex_;  // guards the two below, set from main and read by the checks
  std::string icon_path_;
  std::function<void(const Interception&)> told_;
};

}  // namespace qorva
