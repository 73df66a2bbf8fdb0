#pragma once
// What a scan did with every path it met: how many files the engines judged and, by reason,
// how many they did not. The console's scan and qorva-scan keep the same account.
#include <cstddef>
#include <nlohmann/json.hpp>

#include "scan/file_check.h"

namespace qorva {

struct ScanAccount {
  // Judged by every engine in use (safe, white-listed or a threat).
  size_t checked = 0;
  // Read and not listed, but the model gave no verdict (switched off, missing, out of its size
  // window, too short for a feature vector).
  size_t lists_only = 0;
  // Of the two above, how many verdicts came from the verdict cache without a read.
  size_t from_cache = 0;
  // Left out by size (the console's scan only looks at 1024 bytes to 50 MiB).
  size_t too_small = 0;
  size_t too_large = 0;
  // Entries whose names begin with a dot, neither matched nor entered.
  size_t dot_name = 0;
  // Files of none of the searched extensions.
  size_t other_extension = 0;
  // Files of the extensions the collection's cap left unsearched.
  size_t extension_not_searched = 0;
  // Links to files, not followed.
  size_t link_not_followed = 0;
  // Files that could not be read, and folders that could not be listed (their files unseen).
  size_t unreadable = 0;
  // Folders excluded (never entered) and files excluded by the user's lists.
  size_t excluded = 0;
  // Collected, and gone when their turn came (or a listed name that is not there).
  size_t vanished = 0;
  // A FIFO, a device or a socket where a file was expected.
  size_t not_regular = 0;
  // Counted, but no engine in use could judge it (neither list nor the model).
  size_t no_engine = 0;
  // Their read was cancelled with the scan.
  size_t cancelled = 0;
  // Files another shard of the same scan checks.
  size_t other_shard = 0;

  ScanAccount& operator+=(const ScanAccount& o);
  bool operator==(const ScanAccount&) const = default;

  // One path a worker finished with: its gate and, for a counted file, the check's result
  // (null when the check failed outright).
  void count_file(SizeGate gate, const CheckResult* check);
  // Every count by its name, in the order above.
  nlohmann::ordered_json to_json() const;
};

}  // namespace qorva
