#pragma once
// The rules that turn the engines' answers into verdicts, and the words every detection
// carries. Every consumer (single-file check, scan, active defense) takes them from here.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engines/check.h"
#include "platform/file_identity.h"

namespace qorva {

inline constexpr const char* ENGINE_MSI = "msi";
inline constexpr const char* ENGINE_HASH_DB = "hash_db";
inline constexpr const char* ENGINE_HEURISTIC = "heuristic";
inline constexpr const char* THREAT_LABEL_MSI = "MSI文件 (直接判毒)";
inline constexpr const char* THREAT_LABEL_HASH = "病毒库匹配 (SHA-256)";
inline constexpr double AI_THRESHOLD = 0.5;

// "AI检测 (分数: 0.7300)".
std::string ai_threat_label(double score);
// True when the path, lower-cased, ends with ".msi".
bool is_msi_file(std::string_view file_path);
// The model rule of the scan and the active defense: strictly above 0.5.
bool is_ai_threat(std::optional<double> score);

// The single-file check's result record. `safe` and `message` keep their old meaning (a file
// that could not be fully checked is "safe" with the reason as message); `state` says what
// was really found, so that no one shows an unchecked file as safe.
struct DetectResult {
  bool safe = true;
  double score = 0;
  std::string message;
  std::string state = "safe";         // safe, dangerous, lists_only (no model verdict), not_checked
  std::optional<std::string> reason;  // lists_only / not_checked: missing, unreadable,
                                      // not_a_file, too_small, model_off, model_failed, no_engines
  std::optional<std::string> engine;  // who decided: white_list, msi, hash_db, heuristic
};
// {"safe", "score", "message", "state", "reason", "engine"}, in this order (it converts to
// nlohmann::json where order does not matter).
nlohmann::ordered_json to_json(const DetectResult& r);

// The single-file check's record of a check in SINGLE_FILE_ORDER.
DetectResult detect_record(const CheckResult& result);
// The single-file check: white list, .msi rule, black list, model, on the file at the path.
// `checked`, when given, receives the identity and digest of the file that was read (left as it
// is when nothing could be read), so that acting on the verdict acts on that file alone.
DetectResult detect_file(const EngineSet& engines, const std::string& file_path,
                         std::optional<CheckedFile>* checked = nullptr);

}  // namespace qorva
