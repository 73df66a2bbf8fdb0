#pragma once
// The junk cleaner: seven cleaning tasks on a pool of four workers, announced and reported by
// tray balloons. Cleaning roots come from TEMP, TMP, SystemRoot, LOCALAPPDATA and APPDATA
// (QORVA_JUNK_SYSTEM_ROOT, when set, stands in for SystemRoot: a test seam, see the source).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/user_texts.h"
#include "platform/system_info.h"

namespace qorva::tools {

class SystemCleaner {
 public:
  SystemCleaner();

  std::vector<std::string> get_temp_dirs() const;
  // The folder that Prefetch, Temp and SoftwareDistribution are looked for in: SystemRoot, or
  // when that is unset or empty C:\Windows on Windows and nothing elsewhere.
  static std::optional<std::string> system_root();
  static uint64_t get_size(const std::string& path);
  static std::string format_size(uint64_t bytes_size);

  // The tasks, in the order they go to the pool; each returns the bytes it counted.
  uint64_t clean_temp_files();
  uint64_t clean_recycle_bin();
  uint64_t clean_browser_cache();
  uint64_t clean_prefetch();
  uint64_t clean_system_temp();
  uint64_t clean_thumbnails();
  uint64_t clean_software_distribution();

  // Both balloons on the calling thread, the tasks on the pool in between.
  void run_cleanup();

  std::string icon_path;
  Language language = Language::zh;  // of the balloons
  uint64_t total_cleaned = 0;
  std::vector<std::string> temp_patterns;
  // Where the partitions come from (tests give their own).
  std::function<std::vector<Partition>()> list_partitions = disk_partitions;
};

}  // namespace qorva::tools
