#include "tools/junk_cleaner/system_cleaner.h"

#include <cstdlib>
#include <exception>
#include <optional>

#include "common/text.h"
#include "platform/install_paths.h"
#include "tools/common/notifier.h"
#include "tools/common/size_text.h"
#include "tools/common/tool_time.h"
#include "tools/junk_cleaner/name_match.h"
#include "tools/junk_cleaner/task_pool.h"
#include "tools/junk_cleaner/tree_ops.h"

namespace qorva::tools {

namespace {

constexpr size_t POOL_WORKERS = 4;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A path under an environment folder; absent when the variable is unset or empty, since a
// path built from nothing would name a folder relative to the working folder.
std::optional<std::string> under_env(const char* name, std::initializer_list<const char*> parts) {
  auto path = env_value(name);
  if (!path) return std::nullopt;
  for (const char* p : parts) *path = join_path(*path, p);
  return path;
}

// Measures a folder given by its path, removes it whole, and counts what was measured.
uint64_t clean_whole_folder(const std::optional<std::string>& path) {
  if (!path || !path_exists(*path)) return 0;
  try {
    const uint64_t size = SystemCleaner::get_size(*path);
    remove_path(*path);
    return size;
  } catch (...) {
    return 0;
  }
}

// Deletes single entries of one folder that `pick` chooses, counting each deleted length.
template <typename Pick>
uint64_t delete_picked_files(const std::optional<std::string>& path, Pick pick) {
  if (!path) return 0;
  uint64_t count = 0;
  try {
    const Folder folder = Folder::open(*path);
    if (!folder.is_open()) return 0;
    const auto entries = list_folder(folder);
    if (!entries) return 0;
    for (const FolderEntry& e : *entries) {
      try {
        if (!pick(e.name)) continue;
        const auto length = length_of_entry(folder, e.name);
        if (!length) continue;
        if (delete_entry(folder, e.name)) count += *length;
      } catch (...) {
      }
    }
  } catch (...) {
  }
  return count;
}

void clean_cache_folders(const Folder& folder, int depth, uint64_t& count) {
  if (depth > 2048) return;
  const auto entries = list_folder(folder);
  if (!entries) return;
  std::vector<std::string> subfolders;
  for (const FolderEntry& e : *entries) {
    if (e.kind == EntryKind::folder) subfolders.push_back(e.name);
  }
  for (const std::string& name : subfolders) {
    if (ascii_lower(name).find("cache") == std::string::npos) continue;
    try {
      const uint64_t size = size_of_entry(folder, name);
      remove_entry(folder, name);
      count += size;
    } catch (...) {
    }
  }
  // Picked folders too: what is left of one is walked like any other; a gone one is passed.
  for (const std::string& name : subfolders) {
    const Folder child = folder.open_child(name);
    if (child.is_open()) clean_cache_folders(child, depth + 1, count);
  }
}

}  // namespace

SystemCleaner::SystemCleaner()
    : icon_path(ICON_PATH()), temp_patterns{"*.tmp", "*.temp", "*.log", "*.cache", "*.thumb",
                                            "*.bak", "*.old",  "*.~*",  "*.dmp",   "*.chk"} {}

std::vector<std::string> SystemCleaner::get_temp_dirs() const {
  std::vector<std::string> dirs;
  if (auto v = env_value("TEMP")) dirs.push_back(*v);
  if (auto v = env_value("TMP")) dirs.push_back(*v);
  if (auto v = under_env("SystemRoot", {"Temp"})) dirs.push_back(*v);
  if (auto v = under_env("LOCALAPPDATA", {"Temp"})) dirs.push_back(*v);
  return dirs;
}

uint64_t SystemCleaner::get_size(const std::string& path) {
  return size_of_path(path);
}

std::string SystemCleaner::format_size(uint64_t bytes_size) {
  return format_binary_size(bytes_size, 1);
}

uint64_t SystemCleaner::clean_temp_files() {
  uint64_t count = 0;
  for (const std::string& dir : get_temp_dirs()) {
    try {
      const Folder folder = Folder::open(dir);
      if (!folder.is_open()) continue;
      for (const std::string& pattern : temp_patterns) {
        const auto entries = list_folder(folder);
        if (!entries) continue;
        std::vector<std::string> collected;
        for (const FolderEntry& e : *entries) {
          if (wildcard_match(e.name, pattern)) collected.push_back(e.name);
        }
        for (const std::string& name : collected) {
          try {
            const auto target = target_of(folder, name);
            if (!target) continue;  // gone meanwhile
            const uint64_t size = size_of_entry(folder, name);
            // A link is deleted by itself like a file; only a real folder is removed whole.
            const bool real_folder = *target == Target::folder && folder.open_child(name).is_open();
            if (real_folder) {
              remove_entry(folder, name);
              count += size;  // counted in full, however much of it stayed
            } else if (delete_entry(folder, name)) {
              count += size;
            }
          } catch (...) {
          }
        }
      }
    } catch (...) {
    }
  }
  return count;
}

uint64_t SystemCleaner::clean_recycle_bin() {
  uint64_t count = 0;
  try {
    for (const Partition& p : list_partitions()) {
      if (p.opts.find("removable") != std::string::npos) continue;
      try {
        const Folder bin = Folder::open(join_path(p.mount_point, "$Recycle.Bin"));
        if (!bin.is_open()) continue;
        const auto entries = list_folder(bin);
        if (!entries) continue;
        for (const FolderEntry& e : *entries) {
          try {
            if (!target_of(bin, e.name)) continue;
            const uint64_t size = size_of_entry(bin, e.name);
            remove_entry(bin, e.name);  // plain files included
            count += size;
          } catch (...) {
          }
        }
      } catch (...) {
      }
    }
  } catch (...) {
  }
  return count;
}

uint64_t SystemCleaner::clean_browser_cache() {
  uint64_t count = 0;
  count += clean_whole_folder(
      under_env("LOCALAPPDATA", {"Google", "Chrome", "User Data", "Default", "Cache"}));
  count += clean_whole_folder(
      under_env("LOCALAPPDATA", {"Microsoft", "Edge", "User Data", "Default", "Cache"}));
  if (auto profiles = under_env("APPDATA", {"Mozilla", "Firefox", "Profiles"})) {
    try {
      const Folder folder = Folder::open(*profiles);
      if (folder.is_open()) clean_cache_folders(folder, 0, count);
    } catch (...) {
    }
  }
  return count;
}

uint64_t SystemCleaner::clean_prefetch() {
  return delete_picked_files(under_env("SystemRoot", {"Prefetch"}), [](const std::string& n) {
    return n.size() >= 3 && n.compare(n.size() - 3, 3, ".pf") == 0;
  });
}

uint64_t SystemCleaner::clean_system_temp() {
  const auto path = under_env("SystemRoot", {"Temp"});
  if (!path) return 0;
  try {
    const Folder folder = Folder::open(*path);
    if (!folder.is_open()) return 0;
    const uint64_t size = get_size(*path);
    const auto entries = list_folder(folder);
    if (!entries) return 0;
    for (const FolderEntry& e : *entries) {
      try {
        if (e.kind == EntryKind::folder) {
          remove_entry(folder, e.name);
        } else {
          delete_entry(folder, e.name);
        }
      } catch (...) {
      }
    }
    return size;
  } catch (...) {
    return 0;
  }
}

uint64_t SystemCleaner::clean_thumbnails() {
  return delete_picked_files(
      under_env("LOCALAPPDATA", {"Microsoft", "Windows", "Explorer"}),
      [](const std::string& n) { return ascii_lower(n).find("thumbcache") != std::string::npos; });
}

uint64_t SystemCleaner::clean_software_distribution() {
  return clean_whole_folder(under_env("SystemRoot", {"SoftwareDistribution", "Download"}));
}

void SystemCleaner::run_cleanup() {
  show_windows_notification(BALLOON_TITLE, "我们正在后台清理垃圾，清理完成会提醒您，请耐心等待！",
                            icon_path);
  tool_sleep(2.0);

  const std::vector<std::function<uint64_t()>> tasks{
      [this] { return clean_temp_files(); },
      [this] { return clean_recycle_bin(); },
      [this] { return clean_browser_cache(); },
      [this] { return clean_prefetch(); },
      [this] { return clean_system_temp(); },
      [this] { return clean_thumbnails(); },
      [this] { return clean_software_distribution(); },
  };
  for (const auto& result : run_on_pool(tasks, POOL_WORKERS)) {
    if (result) total_cleaned += *result;  // a task that failed outright adds nothing
  }

  if (total_cleaned > 0) {
    show_windows_notification(BALLOON_TITLE,
                              "垃圾清理完成，共清理了：" + format_size(total_cleaned), icon_path);
  } else {
    show_windows_notification(BALLOON_TITLE, "垃圾清理完成，没有发现可清理的垃圾文件", icon_path);
  }
}

}  // namespace qorva::tools
