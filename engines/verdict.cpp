#include "engines/verdict.h"

#include "common/text.h"
#include "engines/ai_detector.h"
#include "engines/file_facts.h"
#include "engines/hash_database.h"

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
  return j;
}

DetectResult detect_file(const Engines& engines, const std::string& file_path) {
  const WhiteDatabase* white = engines.white_db.get();
  const VirusDatabase* virus = engines.virus_db.get();
  const AIDetector* ai = engines.ai_detector.get();
  const bool use_white = white && white->is_loaded;
  const bool use_virus = virus && virus->is_loaded;
  const bool use_ai = ai && ai->is_ready();
  const bool msi = is_msi_file(file_path);

  // One read serves every engine that can still decide; an .msi file needs only the white list.
  FileFacts facts;
  const bool want_features = use_ai && !msi && ai->feature_count_usable();
  if (use_white || (use_virus && !msi) || want_features) {
    facts = read_file_facts(
        file_path, want_features ? std::optional<size_t>(ai->feature_count()) : std::nullopt);
  }

  if (use_white && facts.sha256 && white->contains(*facts.sha256)) return {true, 0, "白名单文件"};
  if (msi) return {false, 1.0, THREAT_LABEL_MSI};
  if (use_virus && facts.sha256 && virus->contains(*facts.sha256))
    return {false, 1.0, "病毒库匹配"};
  if (!use_ai) return {true, 0, "AI引擎未启用"};
  std::optional<double> score;
  if (facts.features) score = ai->predict_features(*facts.features);
  if (!score) return {true, 0, "检测失败"};
  return {*score < AI_THRESHOLD, *score, "AI检测分数: " + format_score(*score)};
}

}  // namespace qorva
