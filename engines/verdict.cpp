#include "engines/verdict.h"

#include "common/text.h"
#include "engines/ai_detector.h"
#include "engines/file_facts.h"
#include "engines/hash_database.h"
#include "platform/file_ops.h"

namespace qorva {

std::string ai_threat_label(double score) {
  return "AI检测 (分数: " + format_score(score) + ")";
}

bool is_msi_file(std::string_view file_path) {
  return ends_with_ignore_case(file_path, ".msi");
}

bool is_ai_threat(std::optional<double> score) {
  return score && *score > AI_THRESHOLD;
}

nlohmann::ordered_json to_json(const DetectResult& r) {
  nlohmann::ordered_json j;
  j["safe"] = r.safe;
  j["score"] = r.score;
  j["message"] = r.message;
  j["state"] = r.state;
  j["reason"] = r.reason ? nlohmann::ordered_json(*r.reason) : nlohmann::ordered_json(nullptr);
  j["engine"] = r.engine ? nlohmann::ordered_json(*r.engine) : nlohmann::ordered_json(nullptr);
  return j;
}

namespace {

DetectResult judge_file(const Engines& engines, const std::string& file_path, FileFacts& facts) {
  const WhiteDatabase* white = engines.white_db.get();
  const VirusDatabase* virus = engines.virus_db.get();
  const AIDetector* ai = engines.ai_detector.get();
  const bool use_white = white && white->is_loaded;
  const bool use_virus = virus && virus->is_loaded;
  const bool use_ai = ai && ai->is_ready();
  const bool msi = is_msi_file(file_path);

  // One read serves every engine that can still decide; an .msi file needs only the white list.
  const bool want_features = use_ai && !msi && ai->feature_count_usable();
  const bool read = use_white || (use_virus && !msi) || want_features;
  if (read) {
    facts = read_file_facts(
        file_path, want_features ? std::optional<size_t>(ai->feature_count()) : std::nullopt);
  }

  if (use_white && facts.sha256 && white->contains(*facts.sha256)) {
    return {true, 0, "白名单文件", "safe", std::nullopt, "white_list"};
  }
  if (msi) return {false, 1.0, THREAT_LABEL_MSI, "dangerous", std::nullopt, ENGINE_MSI};
  if (use_virus && facts.sha256 && virus->contains(*facts.sha256)) {
    return {false, 1.0, "病毒库匹配", "dangerous", std::nullopt, ENGINE_HASH_DB};
  }

  // From here on a file that was not checked whole is never called safe, whatever `safe` says.
  const char* const message = use_ai ? "检测失败" : "AI引擎未启用";
  auto unchecked = [&](const char* state, const char* reason) {
    return DetectResult{true, 0, message, state, reason, std::nullopt};
  };
  const bool lists = use_white || use_virus;
  if (!facts.sha256) {
    const PathInfo info = path_info(file_path);
    if (info.kind == PathKind::missing) return unchecked("not_checked", "missing");
    if (info.kind != PathKind::regular) return unchecked("not_checked", "not_a_file");
    if (read) return unchecked("not_checked", "unreadable");
  }
  const char* const partial = lists ? "lists_only" : "not_checked";
  if (!use_ai) return unchecked(partial, lists ? "model_off" : "no_engines");
  if (!facts.features) {
    return unchecked(partial, ai->feature_count_usable() ? "too_small" : "model_failed");
  }
  const std::optional<double> score = ai->predict_features(*facts.features);
  if (!score) return unchecked(partial, "model_failed");
  const bool safe = *score < AI_THRESHOLD;
  return {safe,
          *score,
          "AI检测分数: " + format_score(*score),
          safe ? "safe" : "dangerous",
          std::nullopt,
          ENGINE_HEURISTIC};
}

}  // namespace

DetectResult detect_file(const Engines& engines, const std::string& file_path,
                         std::optional<CheckedFile>* checked) {
  FileFacts facts;
  DetectResult result = judge_file(engines, file_path, facts);
  if (checked && facts.sha256 && facts.identity)
    *checked = CheckedFile{*facts.identity, *facts.sha256};
  return result;
}

}  // namespace qorva
