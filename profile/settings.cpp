/*
 * Keeps a user's settings, exclusion and allow lists and last scan in memory, and mirrors them to
 * two JSON files in one folder. Loading sorts a file into usable, absent or broken; a broken one
 * is moved aside, and if that fails a flag blocks writes to it for the run. Setters change the
 * value under one mutex, lay the known members over the object last read and rewrite the whole
 * file. load() belongs before the first setter: an earlier save would start from an empty object
 * and drop unknown members. The read_saved_ functions share the parsing but change no state.
 */
#include "profile/settings.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "common/log.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "profile/record_file.h"

namespace qorva {
namespace {

constexpr const char* TAG = "配置";

// The position of `key`, which is also its slot in the matching bool array of Settings: "p_dl" in
// PROTECTION_KEYS gives 1. The result is signed so that -1 can mean absent; test it before casting
// to size_t.
template <size_t N>
std::ptrdiff_t index_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  const auto it = std::find(keys.begin(), keys.end(), key);
  return it == keys.end() ? -1 : it - keys.begin();
}

// One line, for log messages. The replace handler swaps invalid UTF-8 for a substitute character,
// where the default handler would throw.
std::string dumped(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Indented, for a user who opens the file.
std::string dumped_for_file(const nlohmann::ordered_json& value) {
  // _write saves this exact text and _edit_lists measures it against the size limit, so both must
  // keep using this function.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// What one file is called in the lines, and what stands when it says nothing valid.
struct FileWords {
  // Begins the log line, directly followed by the fault's text.
  const char* name;
  // Ends the log line with what applies instead, such as the defaults.
  const char* fallback;
};
constexpr FileWords SETTINGS_WORDS{"设置文件", "使用默认设置"};
constexpr FileWords LAST_SCAN_WORDS{"上次扫描记录", "视为尚未扫描"};

// A file whose content could not be taken is moved aside before a save could replace it;
// a FIFO, a device or a folder holds nothing a save could lose.
bool moved_aside_when(RecordRead::Outcome outcome) {
  using O = RecordRead::Outcome;
  // An empty file is left where it is too, since a save over it loses nothing.
  return outcome == O::unreadable || outcome == O::too_large || outcome == O::malformed ||
         outcome == O::not_a_record;
}

// Says what was wrong with the file and moves it aside where that is due. False when it
// should have been moved and could not: then nothing may be written over it in this run.
bool report_fault(const RecordRead& read, const std::string& path, const FileWords& words) {
  using O = RecordRead::Outcome;
  std::string aside;
  if (moved_aside_when(read.outcome)) {
    Result<std::string> moved = keep_record_aside(path);
    if (!moved.ok()) {
      // The caller stores this false in its writable flag, which makes later saves return before
      // touching the file.
      log_line(TAG, std::string(words.name) +
                        "有误且无法移开, 本次运行不会写入它: " + moved.error().message());
      return false;
    }
    aside = *moved;
  }
  const std::string fallback = std::string(", ") + words.fallback;
  // Built even when nothing was moved and `aside` is empty. The cases below that append it must
  // stay the same four that moved_aside_when accepts, or a line would name no target.
  const std::string moved = ", 已移至 " + aside;
  switch (read.outcome) {
    case O::read:
      break;
    // The test compares addresses, so callers have to pass the SETTINGS_WORDS constant itself; an
    // equal copy would not log.
    case O::missing:
      // A user who never saved anything has no file; only the settings say so.
      if (&words == &SETTINGS_WORDS) log_line(TAG, "未找到已保存的设置" + fallback + ": " + path);
      break;
    case O::unreadable:
      log_line(TAG, words.name + std::string("无法读取") + moved + fallback + ": " + read.detail);
      break;
    case O::not_a_file:
      log_line(TAG, words.name + std::string("不是普通文件") + fallback + ": " + path);
      break;
    case O::too_large:
      log_line(TAG, words.name + std::string("过大 (") + std::to_string(read.size) +
                        " 字节, 上限 " + std::to_string(RECORD_MAX_BYTES) + " 字节)" + moved +
                        fallback);
      break;
    case O::empty:
      log_line(TAG, words.name + std::string("为空") + fallback + ": " + path);
      break;
    case O::malformed:
      log_line(TAG, words.name + std::string("格式错误") + moved + fallback + ": " + read.detail);
      break;
    case O::not_a_record:
      log_line(TAG, words.name + std::string("不是一个记录") + moved + fallback);
      break;
  }
  return true;
}

// The file's object; nothing, after the fault's line, when it holds none (`writable` turns
// false when a broken file could not be moved out of the way).
std::optional<nlohmann::ordered_json> read_or_report(const std::string& path,
                                                     const FileWords& words, bool& writable) {
  RecordRead read = read_record_file(path);
  if (read.outcome == RecordRead::Outcome::read) return std::move(read.value);
  // Also stays true for a missing, empty or non-regular file, so a later save is still attempted
  // there.
  writable = report_fault(read, path, words);
  return std::nullopt;
}

// Accepts integers from zero up, so 3 passes while -1 and 3.0 do not. The unsigned test comes
// first because a value above the int64_t range, such as 9223372036854775808, would turn negative
// in the conversion.
bool is_count(const nlohmann::ordered_json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// The members a last scan's record must have, and those it may have, with their kinds.
bool valid_last_scan(const nlohmann::ordered_json& r) {
  if (!r.is_object()) return false;
  // contains() has to come first: operator[] on a const object requires the key to exist.
  auto has = [&](const char* key, auto check) { return r.contains(key) && check(r[key]); };
  auto may = [&](const char* key, auto check) { return !r.contains(key) || check(r[key]); };
  const auto text = [](const auto& v) { return v.is_string(); };
  const auto texts = [](const auto& v) {
    return v.is_array() &&
           std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); });
  };
  return has("time", text) && has("mode", text) && has("scanned", is_count) &&
         has("risks", is_count) && has("cancelled", [](const auto& v) { return v.is_boolean(); }) &&
         may("not_searched", texts) && may("links_not_followed", is_count);
}

// Each valid member is taken; one of the wrong kind leaves its default and is named in
// `ignored`.
Settings settings_of(const nlohmann::ordered_json& doc, std::vector<std::string>& ignored) {
  // Starts from the defaults, so whatever is skipped below keeps its default value.
  Settings taken;
  // The result of text(key) is dereferenced unchecked, so a key added to TEXT_KEYS also needs a
  // branch in Settings::text.
  for (const std::string_view key : TEXT_KEYS) {
    const auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (it->is_string()) {
      *taken.text(key) = it->get<std::string>();
    } else {
      ignored.push_back(std::string(key) + " = " + dumped(*it));
    }
  }
  // Reads one group of switches. An absent group or key is passed over silently; a group that is
  // no object is reported once as a whole. With {"protection": {"p_dl": false, "p_file": 1}}, p_dl
  // becomes false, p_file stays true and is listed as "protection.p_file = 1", and p_proc stays
  // true unreported.
  auto take_group = [&](std::string_view group, const auto& keys) {
    const auto g = doc.find(group);
    if (g == doc.end()) return;
    if (!g->is_object()) {
      ignored.push_back(std::string(group) + " = " + dumped(*g));
      return;
    }
    for (const std::string_view key : keys) {
      const auto it = g->find(key);
      if (it == g->end()) continue;
      if (it->is_boolean()) {
        *taken.switch_of(group, key) = it->get<bool>();
      } else {
        ignored.push_back(std::string(group) + "." + std::string(key) + " = " + dumped(*it));
      }
    }
  };
  take_group(PROTECTION_GROUP, PROTECTION_KEYS);
  take_group(SETTINGS_GROUP, SETTING_KEYS);
  return taken;
}

// The lists' record in a settings file; null when it has none.
nlohmann::ordered_json lists_record_of(const nlohmann::ordered_json& doc) {
  const auto it = doc.find(LISTS_MEMBER);
  return it == doc.end() ? nlohmann::ordered_json() : *it;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these statements is the order of the record.
// The literal names must match TEXT_KEYS and the group constants, by which settings_of reads them
// back.
nlohmann::ordered_json Settings::to_json() const {
  nlohmann::ordered_json out;
  out["theme"] = theme;
  out["accent"] = accent;
  out["language"] = language;
  out["protection"] = nlohmann::ordered_json::object();
  // The index ties key to value: PROTECTION_KEYS[1], "p_dl", is written from protection[1].
  // Reordering the keys alone would not change this pairing, but reordering one array's defaults
  // would.
  for (size_t i = 0; i < PROTECTION_KEYS.size(); ++i)
    out["protection"][std::string(PROTECTION_KEYS[i])] = protection[i];
  out["settings"] = nlohmann::ordered_json::object();
  for (size_t i = 0; i < SETTING_KEYS.size(); ++i)
    out["settings"][std::string(SETTING_KEYS[i])] = settings[i];
  return out;
}

// The pointer leads into this object, so it lives no longer than the object and writes through it
// change the settings directly.
std::string* Settings::text(std::string_view key) {
  if (key == TEXT_KEYS[0]) return &theme;
  if (key == TEXT_KEYS[1]) return &accent;
  if (key == TEXT_KEYS[2]) return &language;
  return nullptr;
}

bool* Settings::switch_of(std::string_view group, std::string_view key) {
  if (group == PROTECTION_GROUP) {
    const auto i = index_of(PROTECTION_KEYS, key);
    return i < 0 ? nullptr : &protection[static_cast<size_t>(i)];
  }
  if (group == SETTINGS_GROUP) {
    const auto i = index_of(SETTING_KEYS, key);
    return i < 0 ? nullptr : &settings[static_cast<size_t>(i)];
  }
  return nullptr;
}

// The cast only lets a const object reuse the lookup in switch_of, which modifies nothing; the
// value is just read. An unknown group or key counts as off.
bool Settings::on(std::string_view group, std::string_view key) const {
  const bool* value = const_cast<Settings*>(this)->switch_of(group, key);
  return value && *value;
}

SettingsStore::SettingsStore(std::string folder) : folder_(std::move(folder)) {}

std::string SettingsStore::user_folder() {
  return user_settings_folder();
}

// Takes no lock, as folder_ is const; that lets methods already holding mutex_ call it.
std::string SettingsStore::settings_path() const {
  return folder_.empty() ? std::string() : join_path(folder_, SETTINGS_NAME);
}

std::string SettingsStore::last_scan_path() const {
  return folder_.empty() ? std::string() : join_path(folder_, LAST_SCAN_NAME);
}

// Holds mutex_ across both reads. The mutex is not recursive, so the private helpers must not call
// locking methods such as settings() or lists().
void SettingsStore::load() {
  std::lock_guard lock(mutex_);
  if (folder_.empty()) {
    log_line(TAG, "找不到用户的设置文件夹, 设置只在本次运行中有效");
    return;
  }
  _load_settings();
  _load_last_scan();
}

void SettingsStore::_load_settings() {
  const std::string path = settings_path();
  std::optional<nlohmann::ordered_json> read =
      read_or_report(path, SETTINGS_WORDS, settings_writable_);
  // The defaults, empty lists and empty document_ stay in place, so the next permitted save writes
  // a fresh record.
  if (!read) return;
  std::vector<std::string> ignored;
  settings_ = settings_of(*read, ignored);
  std::vector<std::string> dropped;
  // Both parses have to finish before the object is moved into document_ below.
  lists_ = user_lists_of(lists_record_of(*read), dropped);
  document_ = std::move(*read);
  if (!dropped.empty()) {
    std::string list;
    for (const auto& item : dropped) list += (list.empty() ? "" : ", ") + item;
    log_line(TAG, "用户名单中的无效项已丢弃, 其余保留: " + list);
  }
  if (ignored.empty()) {
    log_line(TAG, "已读取保存的设置: " + path);
    return;
  }
  std::string list;
  for (const auto& item : ignored) list += (list.empty() ? "" : ", ") + item;
  log_line(TAG, "已读取保存的设置, 其中无效的项使用默认值: " + list);
}

Settings read_saved_settings(const std::string& folder) {
  if (folder.empty()) return {};
  RecordRead read = read_record_file(join_path(folder, SettingsStore::SETTINGS_NAME));
  // Every fault gives the defaults, without the move aside and log line that read_or_report would
  // add.
  if (read.outcome != RecordRead::Outcome::read) return {};
  std::vector<std::string> ignored;
  return settings_of(read.value, ignored);
}

UserLists read_saved_user_lists(const std::string& folder) {
  if (folder.empty()) return {};
  RecordRead read = read_record_file(join_path(folder, SettingsStore::SETTINGS_NAME));
  if (read.outcome != RecordRead::Outcome::read) return {};
  std::vector<std::string> dropped;
  // `dropped` is required by the call and discarded here, as nothing is reported.
  return user_lists_of(lists_record_of(read.value), dropped);
}

const char* list_edit_name(ListEdit edit) {
  switch (edit) {
    case ListEdit::done:
      return "done";
    case ListEdit::unchanged:
      return "unchanged";
    case ListEdit::invalid:
      return "invalid";
    case ListEdit::too_large:
      return "too_large";
    case ListEdit::not_saved:
      return "not_saved";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "invalid";
}

void SettingsStore::_load_last_scan() {
  const std::string path = last_scan_path();
  std::optional<nlohmann::ordered_json> read =
      read_or_report(path, LAST_SCAN_WORDS, last_scan_writable_);
  if (!read) return;
  // A record missing what the page shows means nothing; the next scan's end replaces it.
  if (!valid_last_scan(*read)) {
    log_line(TAG, "上次扫描记录不完整, 视为尚未扫描: " + path);
    return;
  }
  // Reached only after validation, so last_scan_ otherwise stays null, which stands for no known
  // scan.
  last_scan_ = std::move(*read);
}

// Returns a copy made under the lock, so the caller's object is unaffected by later setters.
Settings SettingsStore::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

nlohmann::ordered_json SettingsStore::last_scan() const {
  std::lock_guard lock(mutex_);
  return last_scan_;
}

bool SettingsStore::set_text(std::string_view key, const std::string& value) {
  std::lock_guard lock(mutex_);
  // The pointer leads into settings_ and may be used only while the lock is held.
  std::string* text = settings_.text(key);
  if (!text) return false;
  *text = value;
  return _save_settings();
}

bool SettingsStore::set_switch(std::string_view group, std::string_view key, bool value) {
  std::lock_guard lock(mutex_);
  bool* on = settings_.switch_of(group, key);
  if (!on) return false;
  *on = value;
  return _save_settings();
}

// The summary is not checked here. valid_last_scan judges it at the next load, so it needs the
// members listed there to outlive this run.
bool SettingsStore::set_last_scan(const nlohmann::ordered_json& summary) {
  std::lock_guard lock(mutex_);
  last_scan_ = summary;
  if (folder_.empty() || !last_scan_writable_) return false;
  return _write(last_scan_path(), last_scan_);
}

// document_ is replaced only after a successful write, so a failed save leaves it as the base for
// the next attempt.
bool SettingsStore::_save_settings() {
  if (folder_.empty() || !settings_writable_) return false;
  nlohmann::ordered_json doc = _document_with(settings_, lists_);
  if (!_write(settings_path(), doc)) return false;
  document_ = std::move(doc);
  return true;
}

// Takes settings and lists as arguments so that _edit_lists can build and measure a file with
// lists not yet accepted.
nlohmann::ordered_json SettingsStore::_document_with(const Settings& settings,
                                                     const UserLists& lists) const {
  // The known members take their place (a new file gets the record's order); the rest of what
  // the file held stays as it was.
  nlohmann::ordered_json doc = document_;
  const nlohmann::ordered_json record = settings.to_json();
  for (const auto& [key, value] : record.items()) {
    if (value.is_object()) {
      // A group the file holds as another kind, such as "protection": 5, is replaced by an object,
      // because indexing a number by key would throw. An existing object is merged key by key:
      // {"p_dl": true, "x": 2} keeps x.
      if (!doc.contains(key) || !doc[key].is_object()) doc[key] = nlohmann::ordered_json::object();
      for (const auto& [inner, on] : value.items()) doc[key][inner] = on;
    } else {
      doc[key] = value;
    }
  }
  // A file without lists stays without them until the user makes one.
  if (!lists.empty() || doc.contains(LISTS_MEMBER)) doc[LISTS_MEMBER] = lists.to_json();
  return doc;
}

UserLists SettingsStore::lists() const {
  std::lock_guard lock(mutex_);
  return lists_;
}

// Runs `edit` on a copy of the lists and keeps the copy only when it returns done; any other
// outcome discards it and skips the save. `edit` runs under mutex_, so it must not call a locking
// method of this store.
ListEdit SettingsStore::_edit_lists(const std::function<ListEdit(UserLists&)>& edit) {
  std::lock_guard lock(mutex_);
  UserLists changed = lists_;
  const ListEdit outcome = edit(changed);
  if (outcome != ListEdit::done) return outcome;
  nlohmann::ordered_json doc = _document_with(settings_, changed);
  // A file the next start would refuse as too large would lose every setting with it.
  if (dumped_for_file(doc).size() > RECORD_MAX_BYTES) {
    log_line(TAG, "用户名单已达设置文件的上限, 未添加");
    return ListEdit::too_large;
  }
  // Taken before the write, so a failed save still leaves the edit in force for this run.
  lists_ = std::move(changed);
  if (folder_.empty() || !settings_writable_ || !_write(settings_path(), doc))
    return ListEdit::not_saved;
  document_ = std::move(doc);
  return ListEdit::done;
}

ListEdit SettingsStore::add_excluded_folder(const std::string& path) {
  if (!valid_excluded_folder(path)) return ListEdit::invalid;
  return _edit_lists([&](UserLists& lists) {
    // same_folder decides what is a duplicate instead of plain string equality; removal uses the
    // same test, so both agree on which entry is meant.
    for (const std::string& folder : lists.folders) {
      if (same_folder(folder, path)) return ListEdit::unchanged;
    }
    lists.folders.push_back(path);
    return ListEdit::done;
  });
}

ListEdit SettingsStore::remove_excluded_folder(const std::string& path) {
  return _edit_lists([&](UserLists& lists) {
    // remove_if shifts the kept entries forward and returns the new end; if that equals the old
    // end, nothing matched and no save is needed.
    const auto gone = std::remove_if(lists.folders.begin(), lists.folders.end(),
                                     [&](const std::string& f) { return same_folder(f, path); });
    if (gone == lists.folders.end()) return ListEdit::unchanged;
    lists.folders.erase(gone, lists.folders.end());
    return ListEdit::done;
  });
}

ListEdit SettingsStore::add_excluded_extension(std::string_view extension) {
  // Stores and compares the normalized form, so plain equality is enough to find a duplicate.
  const std::optional<std::string> ext = normal_extension(extension);
  if (!ext) return ListEdit::invalid;
  return _edit_lists([&](UserLists& lists) {
    if (std::find(lists.extensions.begin(), lists.extensions.end(), *ext) != lists.extensions.end())
      return ListEdit::unchanged;
    lists.extensions.push_back(*ext);
    return ListEdit::done;
  });
}

ListEdit SettingsStore::remove_excluded_extension(std::string_view extension) {
  const std::optional<std::string> ext = normal_extension(extension);
  if (!ext) return ListEdit::invalid;
  return _edit_lists([&](UserLists& lists) {
    const auto it = std::find(lists.extensions.begin(), lists.extensions.end(), *ext);
    if (it == lists.extensions.end()) return ListEdit::unchanged;
    // Erases one entry, which suffices for those added through add_excluded_extension, as it
    // refuses duplicates.
    lists.extensions.erase(it);
    return ListEdit::done;
  });
}

// The digest alone identifies a file. `name` and `time` are moved from only after the search found
// no match, and the lambda runs at most once.
ListEdit SettingsStore::allow_file(const Sha256Digest& sha256, std::string name, std::string time) {
  return _edit_lists([&](UserLists& lists) {
    for (const AllowedFile& file : lists.allowed) {
      if (file.sha256 == sha256) return ListEdit::unchanged;
    }
    lists.allowed.push_back({sha256, std::move(name), std::move(time)});
    return ListEdit::done;
  });
}

ListEdit SettingsStore::remove_allowed_file(const Sha256Digest& sha256) {
  return _edit_lists([&](UserLists& lists) {
    const auto gone = std::remove_if(lists.allowed.begin(), lists.allowed.end(),
                                     [&](const AllowedFile& f) { return f.sha256 == sha256; });
    if (gone == lists.allowed.end()) return ListEdit::unchanged;
    lists.allowed.erase(gone, lists.allowed.end());
    return ListEdit::done;
  });
}

// Callers check for an empty folder and the writable flag first; this function tests neither. Each
// main step runs only if the one before succeeded, and `done` carries the first error to the log
// line.
bool SettingsStore::_write(const std::string& path, const nlohmann::ordered_json& value) {
  // A folder made here is the user's alone; one that exists keeps what its owner gave it.
  const bool made = !path_exists(folder_);
  // `made` has to be determined before this call, since afterwards the folder exists either way
  // and a user's own folder would have its permissions changed.
  Result<> done = create_folders(folder_);
  if (done.ok() && made) make_private_folder(folder_);
  if (done.ok()) done = write_file_atomic(path, dumped_for_file(value), FileAccess::owner_only);
  if (done.ok()) return true;
  log_line(TAG, std::string(path == settings_path() ? "设置" : "上次扫描记录") +
                    "保存失败: " + done.error().message());
  return false;
}

}  // namespace qorva
