#pragma once
// A scan worker's path before and after its check: the size filter on the opened file, and the
// lines the scan writes of what the check found.
#include <optional>
#include <string>

#include "engines/check.h"
#include "platform/file_chunks.h"

namespace qorva {

enum class SizeGate {
  missing,      // nothing at the path
  not_regular,  // a folder, FIFO, device or socket: no bytes to check
  link,         // a link the scan does not follow
  too_small,    // below the sizes the order takes
  too_large,    // above them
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
// judges its size by `order`; nothing of it is read.
GatedFile open_for_check(const std::string& path, const OpenOptions& how,
                         const CheckOrder& order = SCAN_ORDER);

// Writes the scan's line for a threat the check found ("[扫描] MSI文件直接判毒: {name}",
// "[病毒库] 发现病毒: {name}", "[AI引擎] 检测到威胁: {name} 分数: {score}"); nothing otherwise.
void log_scan_threat(const std::string& path, const CheckResult& result);

}  // namespace qorva
