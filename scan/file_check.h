#pragma once
// A scan worker's checks of one path: the size filter, then the scan's order of checks
// (white list, .msi rule, black list, model), reading the file once for every engine.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/file_identity.h"
#include "common/engines.h"

namespace qorva {

inline constexpr uint64_t SCAN_MIN_BYTES = 1024;
inline constexpr uint64_t SCAN_MAX_BYTES = 52428800;

enum class SizeGate {
  missing,       // nothing at the path
  not_regular,   // a folder, FIFO, device or socket: no bytes to check
  out_of_range,  // a file under SCAN_MIN_BYTES or over SCAN_MAX_BYTES
  counted,
};
// Whether the path is a file of SCAN_MIN_BYTES..SCAN_MAX_BYTES; nothing of it is read.
SizeGate scan_size_gate(const std::string& path);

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
  std::optional<Sha256Digest> sha256;  // absent when the file could not be read
  std::optional<FileIdentity> identity;  // the file that was read, with sha256
};

// Scores a feature vector; the scan uses the AI detector's unless a test gives its own.
using FeatureScorer = std::function<std::optional<double>(const std::vector<double>&)>;

// Checks a counted file and writes the engines' lines ("[扫描] MSI文件直接判毒: {name}",
// "[病毒库] 发现病毒: {name}", "[AI引擎] 检测到威胁: {name} 分数: {score}"). Never throws.
FileCheck check_counted_file(const Engines& engines, const std::string& path,
                             const FeatureScorer& scorer = {});

}  // namespace qorva
