#pragma once
// The memory cleaner: trims the working set of every process it can open, and reports memory
// use before and after in balloons. The process list honours QORVA_PROCESS_SCOPE.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/user_texts.h"
#include "platform/system_info.h"

namespace qorva::tools {

class MemoryCleaner {
 public:
  MemoryCleaner();

  std::optional<MemoryFigures> get_memory_info() const;
  static std::string format_size(uint64_t bytes_size);

  bool clear_system_cache();
  bool empty_working_set();
  bool clear_standby_list();
  // Bytes freed over the trims, 0 when use did not drop or a reading failed (freed_known
  // tells which).
  uint64_t clear_memory();
  void run_cleanup();

  std::string icon_path;
  Language language = Language::zh;  // of the balloons
  uint64_t total_freed = 0;
  bool freed_known = false;  // both readings around the trims came
  uint64_t original_memory = 0;
  uint64_t final_memory = 0;
  // Where readings and the process list come from (tests give their own).
  std::function<std::optional<MemoryFigures>()> read_memory = memory_figures;
  std::function<std::vector<int>()> list_pids;
};

}  // namespace qorva::tools
