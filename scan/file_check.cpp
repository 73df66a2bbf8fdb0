#include "scan/file_check.h"

#include <exception>

#include "common/log.h"
#include "common/text.h"
#include "engines/ai_detector.h"
#include "engines/file_facts.h"
#include "engines/hash_database.h"
#include "engines/verdict.h"
#include "platform/file_ops.h"

namespace qorva {

SizeGate scan_size_gate(const std::string& path) {
  const PathInfo info = path_info(path);
  switch (info.kind) {
    case PathKind::missing:
      return SizeGate::missing;
    case PathKind::regular:
      return info.size < SCAN_MIN_BYTES || info.size > SCAN_MAX_BYTES ? SizeGate::out_of_range
                                                                      : SizeGate::counted;
    default:
      return SizeGate::not_regular;
  }
}

FileCheck check_counted_file(const Engines& engines, const std::string& path,
                             const FeatureScorer& scorer) {
  FileCheck check;
  try {
    const WhiteDatabase* white = engines.white_db.get();
    const VirusDatabase* virus = engines.virus_db.get();
    const AIDetector* ai = engines.ai_detector.get();
    const bool use_white = white && white->is_loaded;
    const bool use_virus = virus && virus->is_loaded;
    const bool use_ai = ai && ai->is_ready() && ai->feature_count_usable();
    const bool msi = is_msi_file(path);

    // One read for every engine that may still decide: an .msi file needs only the white list.
    const bool want_features = use_ai && !msi;
    FileFacts facts;
    if (use_white || (use_virus && !msi) || want_features) {
      facts = read_file_facts(
          path, want_features ? std::optional<size_t>(ai->feature_count()) : std::nullopt);
      check.sha256 = facts.sha256;
      check.identity = facts.identity;
      if (!facts.sha256) check.outcome = CheckOutcome::unreadable;
    }
    const std::string name = file_name_of(path);
    if (use_white && facts.sha256 && white->contains(*facts.sha256)) {
      check.outcome = CheckOutcome::white;
      return check;
    }
    auto threat = [&](const char* label, const char* engine) {
      check.outcome = CheckOutcome::threat;
      check.threat_name = label;
      check.engine = engine;
      return check;
    };
    if (msi) {
      log_line("扫描", "MSI文件直接判毒: " + name);
      return threat(THREAT_LABEL_MSI, ENGINE_MSI);
    }
    if (use_virus && facts.sha256 && virus->contains(*facts.sha256)) {
      log_line("病毒库", "发现病毒: " + name);
      return threat(THREAT_LABEL_HASH, ENGINE_HASH_DB);
    }
    if (want_features && facts.features) {
      std::optional<double> score;
      try {
        score = scorer ? scorer(*facts.features) : ai->predict_features(*facts.features);
      } catch (const std::exception&) {
        score.reset();  // a failed run counts as no threat
      }
      if (is_ai_threat(score)) {
        const std::string text = format_score(*score);
        log_line("AI引擎", "检测到威胁: " + name + " 分数: " + text);
        check.outcome = CheckOutcome::threat;
        check.threat_name = ai_threat_label(*score);
        check.engine = ENGINE_HEURISTIC;
        check.score = score;
        return check;
      }
    }
  } catch (const std::exception&) {
    // a failed check abandons the file: no threat
  }
  return check;
}

}  // namespace qorva
