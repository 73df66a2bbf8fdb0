#include "scan/file_check.h"

#include <exception>

#include "common/log.h"
#include "common/text.h"
#include "engines/ai_detector.h"
#include "engines/file_facts.h"
#include "engines/hash_database.h"
#include "engines/verdict.h"
#include "platform/install_paths.h"

namespace qorva {

namespace {

SizeGate gate_by_size(uint64_t size) {
  return size < SCAN_MIN_BYTES || size > SCAN_MAX_BYTES ? SizeGate::out_of_range
                                                        : SizeGate::counted;
}

}  // namespace

GatedFile open_for_check(const std::string& path, const OpenOptions& how) {
  GatedFile gated;
  try {
    gated.file.emplace(path, how);
    gated.gate = gate_by_size(gated.file->size());
    if (gated.gate != SizeGate::counted) gated.file.reset();
    return gated;
  } catch (const NotARegularFile& e) {
    gated.gate = e.is_link() ? SizeGate::link : SizeGate::not_regular;
    return gated;
  } catch (const std::system_error&) {
    // Not opened: what stands there decides, seen from its folder.
  }
  using Kind = EntryFacts::Kind;
  const EntryFacts facts = entry_facts(path, how);
  switch (facts.kind) {
    case Kind::missing:
      gated.gate = SizeGate::missing;
      break;
    case Kind::regular:
      gated.gate = gate_by_size(facts.size);
      break;
    case Kind::link:
      gated.gate = SizeGate::link;
      break;
    case Kind::folder:
    case Kind::other:
      gated.gate = SizeGate::not_regular;
      break;
    case Kind::unknown:
      // There, but out of reach: whatever it is, it was not checked.
      gated.gate = SizeGate::counted;
      break;
  }
  return gated;
}

FileCheck check_counted_file(const Engines& engines, const std::string& path, RegularFile* file,
                             const FeatureScorer& scorer, const ReadCancelled& cancelled) {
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
      if (file) {
        facts = read_file_facts(
            *file, want_features ? std::optional<size_t>(ai->feature_count()) : std::nullopt,
            cancelled);
      }
      check.sha256 = facts.sha256;
      check.identity = facts.identity;
      if (!facts.sha256) check.outcome = CheckOutcome::unreadable;
      // A scan cancelled during the read judges the file no further.
      if (!facts.sha256 && cancelled && cancelled()) return check;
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
