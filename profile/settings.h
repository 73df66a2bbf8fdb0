#pragma once
// The user's settings (theme, accent, language, the protection and the other switches) and the
// last finished scan, kept per user in the user's settings folder: settings.json and
// last_scan.json. main owns the one store of the console and hands it to whoever needs it.
#include <array>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "profile/user_lists.h"

namespace qorva {

// The groups of switches, as the settings record names them, and their keys in order.
inline constexpr std::string_view PROTECTION_GROUP = "protection";
inline constexpr std::string_view SETTINGS_GROUP = "settings";
inline constexpr std::array<std::string_view, 3> PROTECTION_KEYS{"p_proc", "p_dl", "p_file"};
inline constexpr std::array<std::string_view, 4> SETTING_KEYS{"s_ai", "s_cloud", "s_boot",
                                                              "s_menu"};
inline constexpr std::array<std::string_view, 3> TEXT_KEYS{"theme", "accent", "language"};

struct Settings {
  std::string theme = "light";
  std::string accent = "#0067c0";
  std::string language = "zh";
  // In the order of the keys above.
  std::array<bool, PROTECTION_KEYS.size()> protection{true, true, true};
  std::array<bool, SETTING_KEYS.size()> settings{true, true, true, true};

  // The record the page gets: theme, accent, language, protection, settings, in that order.
  nlohmann::ordered_json to_json() const;
  // The text named `key` (theme, accent, language); null for any other key.
  std::string* text(std::string_view key);
  // The switch `key` of `group`; null for a key the group does not have.
  bool* switch_of(std::string_view group, std::string_view key);
  bool on(std::string_view group, std::string_view key) const;
};

// The settings saved in `folder`, only read: no line is written and nothing is moved aside,
// whatever the file holds; the defaults stand where it says nothing valid. For the programs
// beside the console, which never write the user's settings.
Settings read_saved_settings(const std::string& folder);
// The user's lists saved in `folder`, only read the same way; empty lists where it holds none.
UserLists read_saved_user_lists(const std::string& folder);

// What an edit of the user's lists came to.
enum class ListEdit {
  done,       // changed and saved
  unchanged,  // already so (added twice, removed when absent)
  invalid,    // not a folder, extension or digest the lists take
  too_large,  // the settings file would outgrow what it may hold: nothing changed
  not_saved,  // changed for this run, but the save failed (after its line)
};
const char* list_edit_name(ListEdit edit);

class SettingsStore {
 public:
  static constexpr const char* SETTINGS_NAME = "settings.json";
  static constexpr const char* LAST_SCAN_NAME = "last_scan.json";

  // The files live in `folder` (made, the user's alone, at the first save); an empty folder
  // keeps nothing beyond the run.
  explicit SettingsStore(std::string folder);
  // The store of the user who runs the program (user_settings_folder()).
  static std::string user_folder();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Reads both files once. Whatever a file holds, the defaults stand where it says nothing
  // valid, and one line says what was wrong with it; a file that is not a JSON object is moved
  // aside first, so no later save replaces it.
  void load();

  Settings settings() const;
  // Takes the value for this run and saves the settings. False, after its line, when the
  // save failed (the value is still taken) or the key is none of the record's.
  bool set_text(std::string_view key, const std::string& value);
  bool set_switch(std::string_view group, std::string_view key, bool value);

  // The user's excluded folders and extensions and allowed files, saved in the settings file.
  UserLists lists() const;
  ListEdit add_excluded_folder(const std::string& path);
  ListEdit remove_excluded_folder(const std::string& path);
  ListEdit add_excluded_extension(std::string_view extension);
  ListEdit remove_excluded_extension(std::string_view extension);
  // `name` and `time` are kept for the page; a digest allowed before keeps its first ones.
  ListEdit allow_file(const Sha256Digest& sha256, std::string name, std::string time);
  ListEdit remove_allowed_file(const Sha256Digest& sha256);

  // The last finished scan's record; null when none is known.
  nlohmann::ordered_json last_scan() const;
  // Keeps it for this run and saves it; false, after its line, when the save failed.
  bool set_last_scan(const nlohmann::ordered_json& summary);

  const std::string& folder() const { return folder_; }
  std::string settings_path() const;
  std::string last_scan_path() const;

 private:
  void _load_settings();
  void _load_last_scan();
  // Both under mutex_.
  bool _save_settings();
  // The settings file as it would be with these settings and lists.
  nlohmann::ordered_json _document_with(const Settings& settings, const UserLists& lists) const;
  ListEdit _edit_lists(const std::function<ListEdit(UserLists&)>& edit);
  bool _write(const std::string& path, const nlohmann::ordered_json& value);

  const std::string folder_;
  mutable std::mutex mutex_;  // guards everything below, and each save
  Settings settings_;
  UserLists lists_;
  // The file's object as read: members this version does not know are written back as they
  // were, so a newer version's settings survive a run of this one.
  nlohmann::ordered_json document_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json last_scan_;
  bool settings_writable_ = true;   // false when a broken file could not be moved aside
  bool last_scan_writable_ = true;  // the same for the last scan's file
};

}  // namespace qorva
