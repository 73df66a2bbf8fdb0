#pragma once
// The junk cleaner: seven cleaning tasks on a pool of four workers, announced and reported by
// tray balloons. Cleaning roots come from TEMP, TMP, SystemRoot, LOCALAPPDATA and APPDATA
// (QORVA_JUNK_SYSTEM_ROOT, when set, stands in for SystemRoot: a test seam, see the source).
// On Linux three more tasks follow for the user's own places: the thumbnail cache, the trash
// (the home's and each mounted volume's) and the user's files untouched for a week in the
// temporary folders (TMPDIR, /tmp and /var/tmp; QORVA_JUNK_SHARED_TEMP, a list separated as
// PATH is, stands in for the last two: a test seam).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/user_texts.h"
#include "platform/system_info.h"

namespace qorva::tools {

// One entry a clean removes, or in a preview would remove; the path as the system names it.
struct JunkEntry {
  std::string task;
  std::string path;
  uint64_t size = 0;
};

// The tasks' names, in their order; the last three run on Linux only.
inline constexpr const char* TASK_NAMES[] = {
    "temp_files", "recycle_bin",           "browser_cache",   "prefetch", "system_temp",
    "thumbnails", "software_distribution", "thumbnail_cache", "trash",    "old_temp_files"};
inline constexpr size_t TASK_COUNT = sizeof TASK_NAMES / sizeof TASK_NAMES[0];

class Sweep;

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
  // The user's own places (nothing where cleaning_user() is absent). Only what the user owns
  // goes; nothing is followed through a link.
  uint64_t clean_thumbnail_cache();
  uint64_t clean_trash();
  // Only the user's plain files untouched for OLD_TEMP_DAYS, never one that another process
  // holds open; folders of the user's are entered, not crossing into another file system.
  uint64_t clean_old_temp_files();
  static constexpr int OLD_TEMP_DAYS = 7;

  // Both balloons on the calling thread, the tasks on the pool in between.
  void run_cleanup();
  // Every task on the pool; the total of what they counted.
  uint64_t run_tasks();

  // Set, the tasks remove nothing and note what they would remove; the notes in task order.
  bool preview = false;
  std::vector<JunkEntry> preview_entries() const;

  std::string icon_path;
  Language language = Language::zh;  // of the balloons
  uint64_t total_cleaned = 0;
  std::vector<std::string> temp_patterns;
  // Where the partitions come from (tests give their own).
  std::function<std::vector<Partition>()> list_partitions = disk_partitions;

 private:
  friend class Sweep;
  struct Notes {
    std::mutex mutex;
    std::vector<std::vector<JunkEntry>> by_task = std::vector<std::vector<JunkEntry>>(TASK_COUNT);
  };
  std::vector<std::optional<uint64_t>> task_results_;
  std::unique_ptr<Notes> notes_ = std::make_unique<Notes>();  // the tasks write from the pool
};

}  // namespace qorva::tools
