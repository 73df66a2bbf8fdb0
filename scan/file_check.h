#pragma once
// A scan worker's checks of one path: the size filter on the opened file, then the scan's order
// of checks (white list, .msi rule, black list, model), reading that file once for every engine.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/engines.h"
#include "platform/digest.h"
#include "platform/file_chunks.h"
#include "platform/file_identity.h"

namespace qorva {

inline constexpr uint64_t SCAN_MIN_BYTES = 1024;
inline constexpr uint64_t SCAN_MAX_BYTES = 52428800;

enum class SizeGate {
  missing,       // nothing at the path
  not_regular,   // a folder, FIFO, device or socket: no bytes to check
  link,          // a link the scan does not follow
  out_of_range,  // a file under SCAN_MIN_BYTES or over SCAN_MAX_BYTES
  counted,
};

// A collected path opened for its check: the size gate is judged on the file that was opened,
// and the check reads that file, so what was judged is what is read. A counted file that could
// not be opened (its size seen from its folder) has no file: it is counted and unreadable.
struct GatedFile {
  SizeGate gate = SizeGate::missing;
  std::optional<RegularFile> file;
};
// Opens the path as `how` says (a scan opens below its root, without following links) and
// judges its size; nothing of it is read.
GatedFile open_for_check(const std::string& path, const OpenOptions& how);

enum class CheckOutcome {
  clean,       // every engine in use looked at it and none found a threat
  white,       // the white list knows it
  threat,      // a threat (threat_name, engine; score for the model)
  unreadable,  // its bytes could not be read: only the .msi rule could judge it
};

struct FileCheck {
  CheckOutcome outcome = CheckOutcome::clean;
  std::string threat_name;  // the threat label
  std::string engine;       // the engine tag
  std::optional<double> score;
  std::optional<Sha256Digest> sha256;    // absent when the file could not be read
  std::optional<FileIdentity> identity;  // the file that was read, with sha256
};

// Scores a feature vector; the scan uses the AI detector's unless a test gives its own.
using FeatureScorer = std::function<std::optional<double>(const std::vector<double>&)>;

// Checks a counted file, read from `file` (null: it could not be opened, and only the .msi rule
// can judge it), and writes the engines' lines ("[扫描] MSI文件直接判毒: {name}",
// "[病毒库] 发现病毒: {name}", "[AI引擎] 检测到威胁: {name} 分数: {score}"). The read stops at a
// cancel (the file is then unreadable, and no engine judges it). Never throws.
FileCheck check_counted_file(const Engines& engines, const std::string& path, RegularFile* file,
                             const FeatureScorer& scorer = {}, const ReadCancelled& cancelled = {});

}  // namespace qorva
