/*
 * Sorts a collected path into a size gate before its check, and logs the threat found after it. An
 * opened file is judged by its own size; when opening fails, the facts seen from its folder decide
 * instead. Callers look at the gate first: a file is present only when the gate is `counted`, and
 * even then it may be absent.
 */
#include "scan/file_check.h"

#include "common/log.h"
#include "common/text.h"
#include "engines/verdict.h"
#include "platform/install_paths.h"

namespace qorva {

namespace {

// The order alone decides whether a size is taken; CHECK_MIN_BYTES only names the side of a
// refused one.
SizeGate gate_by_size(uint64_t size, const CheckOrder& order) {
  if (order.takes_size(size)) return SizeGate::counted;
  return size < CHECK_MIN_BYTES ? SizeGate::too_small : SizeGate::too_large;
}

}  // namespace

GatedFile open_for_check(const std::string& path, const OpenOptions& how, const CheckOrder& order) {
  GatedFile gated;
  Result<RegularFile> opened = RegularFile::open(path, how);
  if (opened.ok()) {
    gated.file.emplace(std::move(*opened));
    gated.gate = gate_by_size(gated.file->size(), order);
    // Keeps the rule that a refused path carries no file.
    if (gated.gate != SizeGate::counted) gated.file.reset();
    return gated;
  }
  if (is_not_regular(opened.error())) {
    gated.gate = opened.error().code() == FileFault::link ? SizeGate::link : SizeGate::not_regular;
    return gated;
  }
  // Not opened: what stands there decides, seen from its folder.
  using Kind = EntryFacts::Kind;
  const EntryFacts facts = entry_facts(path, how);
  switch (facts.kind) {
    case Kind::missing:
      gated.gate = SizeGate::missing;
      break;
    case Kind::regular:
      gated.gate = gate_by_size(facts.size, order);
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

// Logs the file name without its folder. A heuristic threat lacking a score writes nothing, as
// does any engine not named here.
void log_scan_threat(const std::string& path, const CheckResult& result) {
  if (result.state != CheckState::threat) return;
  const std::string name = file_name_of(path);
  if (result.engine == ENGINE_MSI) {
    log_line("扫描", "MSI文件直接判毒: " + name);
  } else if (result.engine == ENGINE_HASH_DB) {
    log_line("病毒库", "发现病毒: " + name);
  } else if (result.engine == ENGINE_HEURISTIC && result.score) {
    log_line("AI引擎", "检测到威胁: " + name + " 分数: " + format_score(*result.score));
  }
}

}  // namespace qorva
