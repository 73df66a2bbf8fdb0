#include "tools/junk_cleaner/system_cleaner.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>

#include "common/text.h"
#include "common/user_texts.h"
#include "platform/file_events.h"
#include "platform/install_paths.h"
#include "platform/tree_ops.h"
#include "tools/common/notifier.h"
#include "tools/common/size_text.h"
#include "tools/common/tool_time.h"
#include "tools/junk_cleaner/name_match.h"
#include "tools/junk_cleaner/task_pool.h"

namespace qorva::tools {

// Where a task's removals go: done at once, or in a preview noted in their place. A preview
// notes an entry once, as the clean, which has removed it by then, meets it once.
class Sweep {
 public:
  Sweep(SystemCleaner& owner, size_t task) : owner_(owner), task_(task) {}
  ~Sweep() {
    if (notes_.empty()) return;
    std::lock_guard lock(owner_.notes_->mutex);
    auto& kept = owner_.notes_->by_task[task_];
    kept.insert(kept.end(), notes_.begin(), notes_.end());
  }
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  // One entry that is no folder, a link as itself; true when it went (or would).
  bool delete_one(const Folder& folder, const std::string& where, const std::string& name,
                  uint64_t size) {
    if (owner_.preview) return note(where, name, size);
    return delete_entry(folder, name);
  }
  // One entry whole, deepest entries first.
  void remove_whole(const Folder& folder, const std::string& where, const std::string& name,
                    uint64_t size) {
    if (owner_.preview) {
      note(where, name, size);
      return;
    }
    remove_entry(folder, name);
  }
  // Whether the preview already noted the entry.
  bool noted(const std::string& where, const std::string& name) const {
    return owner_.preview && seen_.count(join_path(where, name)) != 0;
  }

 private:
  bool note(const std::string& where, const std::string& name, uint64_t size) {
    std::string path = join_path(where, name);
    if (seen_.insert(path).second) notes_.push_back(JunkEntry{TASK_NAMES[task_], path, size});
    return true;
  }

  SystemCleaner& owner_;
  size_t task_;
  std::set<std::string> seen_;
  std::vector<JunkEntry> notes_;
};

namespace {

constexpr size_t POOL_WORKERS = 4;
enum Task : size_t {
  TEMP_FILES,
  RECYCLE_BIN,
  BROWSER_CACHE,
  PREFETCH,
  SYSTEM_TEMP,
  THUMBNAILS,
  SOFTWARE_DISTRIBUTION,
  THUMBNAIL_CACHE,
  TRASH,
  OLD_TEMP_FILES,
};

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
uint64_t clean_whole_folder(Sweep& sweep, const std::optional<EnvPath>& path) {
  if (!path || path->parts.empty()) return 0;
  const Folder parent = path->open_parent();
  const std::string& name = path->parts.back();
  if (!parent.is_open() || !target_of(parent, name)) return 0;
  const uint64_t size = size_of_entry(parent, name);
  EnvPath above = *path;
  above.parts.pop_back();
  sweep.remove_whole(parent, above.text(), name, size);
  return size;
}

// Deletes single entries of one folder that `pick` chooses, counting each deleted length.
template <typename Pick>
uint64_t delete_picked_files(Sweep& sweep, const std::optional<EnvPath>& path, Pick pick) {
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
    if (sweep.delete_one(folder, path->text(), e.name, *length)) count += *length;
  }
  return count;
}

void clean_cache_folders(Sweep& sweep, const Folder& folder, const std::string& where, int depth,
                         uint64_t& count) {
  if (depth > 2048) return;
  const auto entries = list_folder(folder);
  if (!entries) return;
  std::vector<std::string> subfolders;
  for (const FolderEntry& e : *entries) {
    if (e.kind == EntryKind::folder) subfolders.push_back(e.name);
  }
  std::set<std::string> picked;
  for (const std::string& name : subfolders) {
    if (ascii_lower(name).find("cache") == std::string::npos) continue;
    const uint64_t size = size_of_entry(folder, name);
    sweep.remove_whole(folder, where, name, size);
    picked.insert(name);
    count += size;
  }
  // Picked folders too: what is left of one is walked like any other; a gone one is passed (a
  // preview passes what it picked, which the clean would have removed).
  for (const std::string& name : subfolders) {
    if (sweep.noted(where, name)) continue;
    const Folder child = folder.open_child(name);
    if (child.is_open())
      clean_cache_folders(sweep, child, join_path(where, name), depth + 1, count);
  }
}

// Whether an entry of one of the user's places is the user's to remove: never another user's.
bool owned_by(const Folder& folder, const std::string& name, uint32_t uid) {
  const auto facts = facts_of(folder, name);
  return facts && facts->owner == uid;
}

// Every entry of the user's in a folder, each removed whole; the folder stays.
uint64_t empty_users_folder(Sweep& sweep, const Folder& folder, const std::string& where,
                            uint32_t uid) {
  const auto entries = list_folder(folder);
  if (!entries) return 0;
  uint64_t count = 0;
  for (const FolderEntry& e : *entries) {
    const auto facts = facts_of(folder, e.name);
    if (!facts || facts->owner != uid) continue;
    // A link goes as itself and weighs nothing of what it leads to.
    const uint64_t size = facts->type == EntryFacts::Type::link ? 0 : size_of_entry(folder, e.name);
    sweep.remove_whole(folder, where, e.name, size);
    count += size;
  }
  return count;
}

struct OldTempWalk {
  Sweep& sweep;
  uint32_t uid;
  int64_t before;  // touched earlier than this: old
  uint64_t device;
  std::optional<std::set<FolderKey>> held;  // read at the first old file
  uint64_t count = 0;

  void walk(const Folder& folder, const std::string& where, int depth) {
    if (depth > 64) return;
    const auto entries = list_folder(folder);
    if (!entries) return;
    for (const FolderEntry& e : *entries) {
      const auto facts = facts_of(folder, e.name);
      // Sockets, pipes, devices and links stay, and so does whatever another user owns.
      if (!facts || facts->owner != uid || facts->identity.volume != device) continue;
      if (facts->type == EntryFacts::Type::folder) {
        const Folder child = folder.open_child(e.name);
        if (child.is_open()) walk(child, join_path(where, e.name), depth + 1);
        continue;
      }
      if (facts->type != EntryFacts::Type::file || facts->touched >= before) continue;
      if (!held) held = files_held_open();
      if (held->count(facts->identity)) continue;
      if (sweep.delete_one(folder, where, e.name, facts->size)) count += facts->size;
    }
  }
};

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
  Sweep sweep(*this, TEMP_FILES);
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
        if (sweep.noted(root.text(), name)) continue;
        const auto target = target_of(folder, name);
        if (!target) continue;  // gone meanwhile
        const uint64_t size = size_of_entry(folder, name);
        // A link is deleted by itself like a file; only a real folder is removed whole.
        const bool real_folder = *target == Target::folder && folder.open_child(name).is_open();
        if (real_folder) {
          sweep.remove_whole(folder, root.text(), name, size);
          count += size;  // counted in full, however much of it stayed
        } else if (sweep.delete_one(folder, root.text(), name, size)) {
          count += size;
        }
      }
    }
  }
  return count;
}

uint64_t SystemCleaner::clean_recycle_bin() {
  Sweep sweep(*this, RECYCLE_BIN);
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
      // plain files included
      sweep.remove_whole(bin, join_path(p.mount_point, "$Recycle.Bin"), e.name, size);
      count += size;
    }
  }
  return count;
}

uint64_t SystemCleaner::clean_browser_cache() {
  Sweep sweep(*this, BROWSER_CACHE);
  uint64_t count = 0;
  count += clean_whole_folder(
      sweep, under_env("LOCALAPPDATA", {"Google", "Chrome", "User Data", "Default", "Cache"}));
  count += clean_whole_folder(
      sweep, under_env("LOCALAPPDATA", {"Microsoft", "Edge", "User Data", "Default", "Cache"}));
  if (auto profiles = under_env("APPDATA", {"Mozilla", "Firefox", "Profiles"})) {
    const Folder folder = profiles->open();
    if (folder.is_open()) clean_cache_folders(sweep, folder, profiles->text(), 0, count);
  }
  return count;
}

uint64_t SystemCleaner::clean_prefetch() {
  Sweep sweep(*this, PREFETCH);
  return delete_picked_files(sweep, under_system_root({"Prefetch"}), [](const std::string& n) {
    return n.size() >= 3 && n.compare(n.size() - 3, 3, ".pf") == 0;
  });
}

uint64_t SystemCleaner::clean_system_temp() {
  Sweep sweep(*this, SYSTEM_TEMP);
  const auto path = under_system_root({"Temp"});
  if (!path) return 0;
  const Folder folder = path->open();
  if (!folder.is_open()) return 0;
  const uint64_t size = size_of_folder(folder);
  const auto entries = list_folder(folder);
  if (!entries) return 0;
  for (const FolderEntry& e : *entries) {
    if (e.kind == EntryKind::folder) {
      sweep.remove_whole(folder, path->text(), e.name, size_of_entry(folder, e.name));
    } else {
      sweep.delete_one(folder, path->text(), e.name, length_of_entry(folder, e.name).value_or(0));
    }
  }
  return size;
}

uint64_t SystemCleaner::clean_thumbnails() {
  Sweep sweep(*this, THUMBNAILS);
  return delete_picked_files(
      sweep, under_env("LOCALAPPDATA", {"Microsoft", "Windows", "Explorer"}),
      [](const std::string& n) { return ascii_lower(n).find("thumbcache") != std::string::npos; });
}

uint64_t SystemCleaner::clean_software_distribution() {
  Sweep sweep(*this, SOFTWARE_DISTRIBUTION);
  return clean_whole_folder(sweep, under_system_root({"SoftwareDistribution", "Download"}));
}

uint64_t SystemCleaner::clean_thumbnail_cache() {
  const auto user = cleaning_user();
  if (!user || user->cache_home.empty()) return 0;
  Sweep sweep(*this, THUMBNAIL_CACHE);
  const Folder folder = Folder::open_under(user->cache_home, {"thumbnails"});
  if (!folder.is_open()) return 0;
  return empty_users_folder(sweep, folder, join_path(user->cache_home, "thumbnails"), user->uid);
}

uint64_t SystemCleaner::clean_trash() {
  const auto user = cleaning_user();
  if (!user) return 0;
  Sweep sweep(*this, TRASH);
  uint64_t count = 0;
  std::set<FolderKey> done;  // a volume mounted twice shows its trash twice
  // A trash's files and the notes that tell where they came from.
  auto empty_trash = [&](const std::string& base, const std::vector<std::string>& parts) {
    for (const char* half : {"files", "info"}) {
      std::vector<std::string> below = parts;
      below.push_back(half);
      const Folder folder = Folder::open_under(base, below);
      const auto key = folder.key();
      if (!key || !done.insert(*key).second) continue;
      std::string where = base;
      for (const std::string& p : below) where = join_path(where, p);
      count += empty_users_folder(sweep, folder, where, user->uid);
    }
  };
  if (!user->data_home.empty()) empty_trash(user->data_home, {"Trash"});
  std::vector<Partition> partitions;
  try {
    partitions = list_partitions();
  } catch (const std::exception&) {
  }
  const std::string uid = std::to_string(user->uid);
  for (const Partition& p : partitions) {
    // A volume's trash counts only when the user owns it: anyone may make one of that name
    // where anyone may write.
    const Folder top = Folder::open(p.mount_point);
    if (owned_by(top, ".Trash-" + uid, user->uid)) empty_trash(p.mount_point, {".Trash-" + uid});
    const Folder shared = top.open_child(".Trash");
    if (owned_by(shared, uid, user->uid)) empty_trash(p.mount_point, {".Trash", uid});
  }
  return count;
}

uint64_t SystemCleaner::clean_old_temp_files() {
  const auto user = cleaning_user();
  if (!user) return 0;
  Sweep sweep(*this, OLD_TEMP_FILES);
  std::vector<std::string> roots;
  if (!user->temp_dir.empty()) roots.push_back(user->temp_dir);
  // Listed as a watch scope is: separated as PATH is.
  const auto shared = env_value("QORVA_JUNK_SHARED_TEMP");
  const auto listed = parse_watch_scope(shared ? shared->c_str() : "/tmp:/var/tmp");
  if (listed) roots.insert(roots.end(), listed->begin(), listed->end());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  uint64_t count = 0;
  std::set<FolderKey> done;  // TMPDIR is often /tmp itself
  for (const std::string& root : roots) {
    const Folder folder = Folder::open(root);
    const auto key = folder.key();
    if (!key || !done.insert(*key).second) continue;
    OldTempWalk walk{sweep, user->uid, now - int64_t{OLD_TEMP_DAYS} * 24 * 3600, key->volume, {}};
    walk.walk(folder, root, 0);
    count += walk.count;
  }
  return count;
}

std::vector<JunkEntry> SystemCleaner::preview_entries() const {
  std::lock_guard lock(notes_->mutex);
  std::vector<JunkEntry> all;
  for (const auto& task : notes_->by_task) all.insert(all.end(), task.begin(), task.end());
  return all;
}

uint64_t SystemCleaner::run_tasks() {
  const std::vector<std::function<uint64_t()>> tasks{
      [this] { return clean_temp_files(); },
      [this] { return clean_recycle_bin(); },
      [this] { return clean_browser_cache(); },
      [this] { return clean_prefetch(); },
      [this] { return clean_system_temp(); },
      [this] { return clean_thumbnails(); },
      [this] { return clean_software_distribution(); },
      [this] { return clean_thumbnail_cache(); },
      [this] { return clean_trash(); },
      [this] { return clean_old_temp_files(); },
  };
  task_results_ = run_on_pool(tasks, POOL_WORKERS);
  uint64_t total = 0;
  for (const auto& result : task_results_) {
    if (result) total += *result;  // a task that failed outright adds nothing
  }
  return total;
}

void SystemCleaner::run_cleanup() {
  show_windows_notification(BALLOON_TITLE, user_text(language, UserText::junk_started), icon_path);
  tool_sleep(2.0);

  total_cleaned += run_tasks();

  if (total_cleaned > 0) {
    std::string text = user_text(language, UserText::junk_done, {format_size(total_cleaned)});
    // Each of the user's own places that gave something says its part on a line of its own.
    const std::pair<Task, UserText> places[] = {{THUMBNAIL_CACHE, UserText::junk_thumbnail_cache},
                                                {TRASH, UserText::junk_trash},
                                                {OLD_TEMP_FILES, UserText::junk_old_temp}};
    for (const auto& [task, line] : places) {
      const uint64_t part = task_results_[task].value_or(0);
      if (part > 0) text += "\n" + user_text(language, line, {format_size(part)});
    }
    show_windows_notification(BALLOON_TITLE, text, icon_path);
  } else {
    show_windows_notification(BALLOON_TITLE, user_text(language, UserText::junk_nothing),
                              icon_path);
  }
}

}  // namespace qorva::tools
