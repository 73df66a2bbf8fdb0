#include "tools/junk_cleaner/system_cleaner.h"

#include <cstdlib>
#include <exception>
#include <optional>

#include "common/text.h"
#include "common/user_texts.h"
#include "platform/install_paths.h"
#include "platform/tree_ops.h"
#include "tools/common/notifier.h"
#include "tools/common/size_text.h"
#include "tools/common/tool_time.h"
#include "tools/junk_cleaner/name_match.h"
#include "tools/junk_cleaner/task_pool.h"

namespace qorva::tools {

namespace {

constexpr size_t POOL_WORKERS = 4;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A folder named by an environment variable and the components below it. Absent when the
// variable is unset or empty: a path built from nothing would name a folder relative to the
// working folder.
struct EnvPath {
  std::string base;
  std::vector<std::string> parts;

  std::string text() const {
    std::string path = base;
    for (const std::string& p : parts) path = join_path(path, p);
    return path;
  }
  // The components below the variable's folder are entered without following links.
  Folder open() const { return Folder::open_under(base, parts); }
  Folder open_parent() const {
    return Folder::open_under(base, std::vector<std::string>(parts.begin(), parts.end() - 1));
  }
};

std::optional<EnvPath> under_value(std::optional<std::string> base,
                                   std::vector<std::string> parts) {
  if (!base) return std::nullopt;
  return EnvPath{std::move(*base), std::move(parts)};
}

std::optional<EnvPath> under_env(const char* name, std::vector<std::string> parts) {
  return under_value(env_value(name), std::move(parts));
}

// SystemRoot, unless QORVA_JUNK_SYSTEM_ROOT names a folder in its place. Safety seam: Wine gives
// every process its prefix's own Windows folder as SystemRoot, whatever its parent passed, so
// a test that runs the program whole there names its own tree through the seam.
std::optional<std::string> system_root_value() {
  if (auto seam = env_value("QORVA_JUNK_SYSTEM_ROOT")) return seam;
  return env_value("SystemRoot");
}

// The folder under SystemRoot that tasks 4, 5 and 7 work in. Unset, SystemRoot is the system's
// own folder on Windows; Linux has none, so nothing is built from the missing variable there.
std::optional<EnvPath> under_system_root(const std::vector<std::string>& parts) {
  if (auto v = under_value(system_root_value(), parts)) return v;
  if (std::optional<std::string> root = default_system_root()) return EnvPath{*root, parts};
  return std::nullopt;
}

std::vector<EnvPath> temp_roots() {
  std::vector<EnvPath> roots;
  if (auto v = under_env("TEMP", {})) roots.push_back(*v);
  if (auto v = under_env("TMP", {})) roots.push_back(*v);
  if (auto v = under_value(system_root_value(), {"Temp"})) roots.push_back(*v);
  if (auto v = under_env("LOCALAPPDATA", {"Temp"})) roots.push_back(*v);
  return roots;
}

// Measures a folder, removes it whole (itself included), and counts what was measured.
uint64_t clean_whole_folder(const std::optional<EnvPath>& path) {
  if (!path || path->parts.empty()) return 0;
  const Folder parent = path->open_parent();
  const std::string& name = path->parts.back();
  if (!parent.is_open() || !target_of(parent, name)) return 0;
  const uint64_t size = size_of_entry(parent, name);
  remove_entry(parent, name);
  return size;
}

// Deletes single entries of one folder that `pick` chooses, counting each deleted length.
template <typename Pick>
uint64_t delete_picked_files(const std::optional<EnvPath>& path, Pick pick) {
  if (!path) return 0;
  uint64_t count = 0;
  const Folder folder = path->open();
  if (!folder.is_open()) return 0;
  const auto entries = list_folder(folder);
  if (!entries) return 0;
  for (const FolderEntry& e : *entries) {
    if (!pick(e.name)) continue;
    const auto length = length_of_entry(folder, e.name);
    if (!length) continue;
    if (delete_entry(folder, e.name)) count += *length;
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
    const uint64_t size = size_of_entry(folder, name);
    remove_entry(folder, name);
    count += size;
  }
  // Picked folders too: what is left of one is walked like any other; a gone one is passed.
  for (const std::string& name : subfolders) {
    const Folder child = folder.open_child(name);
    if (child.is_open()) clean_cache_folders(child, depth + 1, count);
  }
}

}  // namespace

SystemCleaner::SystemCleaner()
    : icon_path(qorva::icon_path()),
      temp_patterns{"*.tmp", "*.temp", "*.log", "*.cache", "*.thumb",
                    "*.bak", "*.old",  "*.~*",  "*.dmp",   "*.chk"} {}

std::vector<std::string> SystemCleaner::get_temp_dirs() const {
  std::vector<std::string> dirs;
  for (const EnvPath& root : temp_roots()) dirs.push_back(root.text());
  return dirs;
}

std::optional<std::string> SystemCleaner::system_root() {
  const auto root = under_system_root({});
  if (!root) return std::nullopt;
  return root->base;
}

uint64_t SystemCleaner::get_size(const std::string& path) {
  return size_of_path(path);
}

std::string SystemCleaner::format_size(uint64_t bytes_size) {
  return format_binary_size(bytes_size, 1);
}

uint64_t SystemCleaner::clean_temp_files() {
  uint64_t count = 0;
  for (const EnvPath& root : temp_roots()) {
    const Folder folder = root.open();
    if (!folder.is_open()) continue;
    for (const std::string& pattern : temp_patterns) {
      const auto entries = list_folder(folder);
      if (!entries) continue;
      std::vector<std::string> collected;
      for (const FolderEntry& e : *entries) {
        if (wildcard_match(e.name, pattern)) collected.push_back(e.name);
      }
      for (const std::string& name : collected) {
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
      }
    }
  }
  return count;
}

uint64_t SystemCleaner::clean_recycle_bin() {
  std::vector<Partition> partitions;
  try {
    partitions = list_partitions();
  } catch (const std::exception&) {
    return 0;  // no mount table to read: no bin to find
  }
  uint64_t count = 0;
  for (const Partition& p : partitions) {
    if (p.opts.find("removable") != std::string::npos) continue;
    // Where anyone may write at the top of a mount (/tmp), a link named like the bin must not
    // lead the removal elsewhere.
    const Folder bin = Folder::open_under(p.mount_point, {"$Recycle.Bin"});
    if (!bin.is_open()) continue;
    const auto entries = list_folder(bin);
    if (!entries) continue;
    for (const FolderEntry& e : *entries) {
      if (!target_of(bin, e.name)) continue;
      const uint64_t size = size_of_entry(bin, e.name);
      remove_entry(bin, e.name);  // plain files included
      count += size;
    }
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
    const Folder folder = profiles->open();
    if (folder.is_open()) clean_cache_folders(folder, 0, count);
  }
  return count;
}

uint64_t SystemCleaner::clean_prefetch() {
  return delete_picked_files(under_system_root({"Prefetch"}), [](const std::string& n) {
    return n.size() >= 3 && n.compare(n.size() - 3, 3, ".pf") == 0;
  });
}

uint64_t SystemCleaner::clean_system_temp() {
  const auto path = under_system_root({"Temp"});
  if (!path) return 0;
  const Folder folder = path->open();
  if (!folder.is_open()) return 0;
  const uint64_t size = size_of_folder(folder);
  const auto entries = list_folder(folder);
  if (!entries) return 0;
  for (const FolderEntry& e : *entries) {
    if (e.kind == EntryKind::folder) {
      remove_entry(folder, e.name);
    } else {
      delete_entry(folder, e.name);
    }
  }
  return size;
}

uint64_t SystemCleaner::clean_thumbnails() {
  return delete_picked_files(
      under_env("LOCALAPPDATA", {"Microsoft", "Windows", "Explorer"}),
      [](const std::string& n) { return ascii_lower(n).find("thumbcache") != std::string::npos; });
}

uint64_t SystemCleaner::clean_software_distribution() {
  return clean_whole_folder(under_system_root({"SoftwareDistribution", "Download"}));
}

void SystemCleaner::run_cleanup() {
  show_windows_notification(BALLOON_TITLE, user_text(language, UserText::junk_started), icon_path);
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
    show_windows_notification(
        BALLOON_TITLE, user_text(language, UserText::junk_done, {format_size(total_cleaned)}),
        icon_path);
  } else {
    show_windows_notification(BALLOON_TITLE, user_text(language, UserText::junk_nothing),
                              icon_path);
  }
}

}  // namespace qorva::tools
