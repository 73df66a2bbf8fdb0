#pragma once
// The user's protection history: every threat a protection stopped and every quarantine
// action, kept beyond the run in a record log in the user's data folder.
#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "profile/record_log.h"

namespace qorva {

inline constexpr const char* PROTECTION_HISTORY_NAME = "protection_history.jsonl";
// The records a page gets when it loads.
inline constexpr size_t PROTECTION_HISTORY_AT_START = 200;
// Where a record comes from: a protection's road, or the quarantine.
inline constexpr std::array<std::string_view, 5> HISTORY_SOURCES{"process", "file", "download",
                                                                 "exec", "quarantine"};
// A quarantine record's actions.
inline constexpr std::array<std::string_view, 4> QUARANTINE_ACTIONS{"quarantined", "restored",
                                                                    "deleted", "allowed"};

class ProtectionHistory {
 public:
  // Kept in `folder` (user_data_folder() for the user's own); an empty one keeps nothing.
  explicit ProtectionHistory(std::string folder, RecordLogLimits limits = {});
  ProtectionHistory(const ProtectionHistory&) = delete;
  ProtectionHistory& operator=(const ProtectionHistory&) = delete;

  // A threat a protection stopped, as the page's interception record (time, name, path,
  // threat_name, engine, score, quarantined, sha256), kept with its source and the action
  // "blocked".
  bool record_interception(std::string_view source, const nlohmann::ordered_json& record);
  // What was done to a quarantine item (an action of QUARANTINE_ACTIONS), kept with the item's
  // name, path and threat, and `extra` members (where a restore put the file, a digest).
  bool record_quarantine(std::string_view action, const nlohmann::ordered_json& item,
                         const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

  // Newest first; `source` empty for every source.
  RecordLog::Page newest(size_t offset, size_t count, std::string_view source = {}) const;
  std::vector<nlohmann::ordered_json> all(std::string_view source = {}) const;

  // The columns of an export, in order.
  static const std::vector<std::string>& columns();
  const RecordLog& log() const { return log_; }

 private:
  static RecordLog::Filter _filter(std::string_view source);
  RecordLog log_;
};

}  // namespace qorva
