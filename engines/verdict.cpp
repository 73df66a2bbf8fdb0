/*
 * Turns the outcome of a check into the record, wording and JSON of the single-file check.
 * detect_file runs check in SINGLE_FILE_ORDER and passes the result to detect_record, which
 * chooses the message, state and engine from the result's state; to_json then writes that record
 * out. The decision itself is made in check, so changes here alter how a verdict is told, not
 * which step reached it.
 */
#include "engines/verdict.h"

#include "common/text.h"

namespace qorva {

std::string ai_threat_label(double score) {
  return "AI检测 (分数: " + format_score(score) + ")";
}

bool is_msi_file(std::string_view file_path) {
  return ends_with_ignore_case(file_path, ".msi");
}

bool is_ai_threat(std::optional<double> score) {
  // An absent score is tested first, so it yields false and is never dereferenced.
  return score && *score > AI_THRESHOLD;
}

nlohmann::ordered_json to_json(const DetectResult& r) {
  nlohmann::ordered_json j;
  j["safe"] = r.safe;
  j["score"] = r.score;
  j["message"] = r.message;
  j["state"] = r.state;
  // An absent value is written as null, so readers find the same six keys in every record.
  j["reason"] = r.reason ? nlohmann::ordered_json(*r.reason) : nlohmann::ordered_json(nullptr);
  j["engine"] = r.engine ? nlohmann::ordered_json(*r.engine) : nlohmann::ordered_json(nullptr);
  return j;
}

DetectResult detect_record(const CheckResult& result) {
  // There is no default: a state not named here would leave the switch and be reported as
  // not_checked.
  switch (result.state) {
    case CheckState::white:
      if (result.engine == ENGINE_USER_ALLOW)
        return {true, 0, "用户允许的文件", "safe", std::nullopt, ENGINE_USER_ALLOW};
      return {true, 0, "白名单文件", "safe", std::nullopt, ENGINE_WHITE_LIST};
    case CheckState::threat:
      // A model threat needs its score for the message. Without one it takes the general branch
      // below, with score 1.0 and the result's own label.
      if (result.engine == ENGINE_HEURISTIC && result.score) {
        return {false,       *result.score, "AI检测分数: " + format_score(*result.score),
                "dangerous", std::nullopt,  ENGINE_HEURISTIC};
      }
      // The black list's message goes without the threat label's " (SHA-256)".
      return {
          false,       1.0,          result.engine == ENGINE_HASH_DB ? "病毒库匹配" : result.label,
          "dangerous", std::nullopt, result.engine};
    case CheckState::safe:
      // Dereferences the score unchecked, so a result in the safe state must carry one.
      return {true,   *result.score, "AI检测分数: " + format_score(*result.score),
              "safe", std::nullopt,  ENGINE_HEURISTIC};
    case CheckState::lists_only:
    case CheckState::not_checked:
    case CheckState::unreadable:
      break;
  }
  // A file that was not checked whole is never called safe, whatever `safe` says.
  return {true,
          0,
          result.model_in_use ? "检测失败" : "AI引擎未启用",
          result.state == CheckState::lists_only ? "lists_only" : "not_checked",
          std::string(reason_name(result.reason)),
          std::nullopt};
}

DetectResult detect_file(const EngineSet& engines, const std::string& file_path,
                         std::optional<CheckedFile>* checked) {
  CheckInput input;
  input.path = file_path;
  const CheckResult result = check(engines, input, SINGLE_FILE_ORDER);
  if (checked) {
    // Assigned only when the check has read a file; otherwise the caller's old value stays, so
    // callers should pass in an empty optional.
    if (auto read = result.checked()) *checked = *read;
  }
  return detect_record(result);
}

}  // namespace qorva
