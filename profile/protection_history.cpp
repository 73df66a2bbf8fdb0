/*
 * Shapes interceptions and quarantine actions into flat JSON records of one log and reads them
 * back newest first. Both writers set time, source and action themselves, then copy members from
 * what the caller hands over and return the result of the append. Readers share one filter on the
 * source, so paging and the full list select the same records.
 */
#include "profile/protection_history.h"

#include "platform/time_text.h"

namespace qorva {
namespace {

// An absent key gives null; the const operator[] would need the key to exist.
nlohmann::ordered_json member(const nlohmann::ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? nlohmann::ordered_json() : *it;
}

}  // namespace

ProtectionHistory::ProtectionHistory(std::string folder, RecordLogLimits limits)
    : log_(std::move(folder), PROTECTION_HISTORY_NAME, "保护历史", limits) {}

// The names must match the keys the writers set. "restored_to" gets in only through a quarantine
// record's `extra`, and "item_id" is stored but is no column.
const std::vector<std::string>& ProtectionHistory::columns() {
  static const std::vector<std::string> names{"time",   "source",      "action",     "name",
                                              "path",   "threat_name", "engine",     "score",
                                              "sha256", "quarantined", "restored_to"};
  return names;
}

bool ProtectionHistory::record_interception(std::string_view source,
                                            const nlohmann::ordered_json& record) {
  nlohmann::ordered_json kept;
  // A time in the record wins, even a null one.
  kept["time"] = record.contains("time")
                     ? record["time"]
                     : nlohmann::ordered_json(local_time_text("%Y-%m-%d %H:%M:%S"));
  kept["source"] = std::string(source);
  kept["action"] = "blocked";
  for (const char* key :
       {"name", "path", "threat_name", "engine", "score", "sha256", "quarantined"})
    kept[key] = member(record, key);
  return log_.append(kept);
}

bool ProtectionHistory::record_quarantine(std::string_view action,
                                          const nlohmann::ordered_json& item,
                                          const nlohmann::ordered_json& extra) {
  nlohmann::ordered_json kept;
  kept["time"] = local_time_text("%Y-%m-%d %H:%M:%S");
  kept["source"] = "quarantine";
  kept["action"] = std::string(action);
  kept["name"] = member(item, "name");
  kept["path"] = member(item, "path");
  // The item's reason goes under the key interceptions use, so both kinds fill one column.
  kept["threat_name"] = member(item, "reason");
  kept["item_id"] = member(item, "id");
  // Copied last, so an extra member with a key set above replaces that value.
  for (const auto& [key, value] : extra.items()) kept[key] = value;
  return log_.append(kept);
}

RecordLog::Filter ProtectionHistory::_filter(std::string_view source) {
  if (source.empty()) return {};
  // The filter owns a copy of the source, not a view of the caller's text. The string test comes
  // before get_ref, which throws on another type.
  return [wanted = std::string(source)](const nlohmann::ordered_json& r) {
    const auto it = r.find("source");
    return it != r.end() && it->is_string() && it->get_ref<const std::string&>() == wanted;
  };
}

RecordLog::Page ProtectionHistory::newest(size_t offset, size_t count,
                                          std::string_view source) const {
  // The offset counts matching records only: with five matches, offset 2 and count 2 give the
  // third and fourth, and the fifth sets `more`.
  return log_.newest(offset, count, _filter(source));
}

std::vector<nlohmann::ordered_json> ProtectionHistory::all(std::string_view source) const {
  std::vector<nlohmann::ordered_json> out;
  log_.visit_newest(
      [&](const nlohmann::ordered_json& r) {
        out.push_back(r);
        return true;
      },
      _filter(source));
  return out;
}

}  // namespace qorva
