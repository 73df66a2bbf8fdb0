#pragma once
// The user's lists and protection history as the page sees them: the commands that list, add
// and remove exclusions and allowed files, "Allow" on what the page shows, and the history's
// pages and exports. A change of the lists reaches every road at once: the engines' allowed
// digests, the active defense's exclusions, and whoever else listens.
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engines/check.h"
#include "platform/file_identity.h"
#include "profile/protection_history.h"
#include "profile/settings.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {

class ActiveDefenseMonitor;
class WindowHost;

class UserRecords {
 public:
  using Answer = nlohmann::ordered_json;
  // The lists live in `settings` (none: they hold for the run only); the engines get the
  // allowed digests at once. `choose_folder` is the page's folder chooser, for an export.
  UserRecords(EngineHolder& engines, const QuarantineHolder& store, SettingsStore* settings,
              std::function<std::string()> choose_folder);
  UserRecords(const UserRecords&) = delete;
  UserRecords& operator=(const UserRecords&) = delete;

  void set_history(ProtectionHistory* history);
  void set_active_defense(ActiveDefenseMonitor* defense);
  // Told the lists after each change (and once when set), for the protections that keep
  // exclusions of their own.
  void set_lists_listener(std::function<void(const UserLists&)> listener);
  // The lists as they stand, and the exclusions every road applies (the quarantine folder
  // with them).
  UserLists lists() const;
  Exclusions exclusions() const;
  // The digest the last single-file check of `path` read, for the verdict card's "Allow".
  void set_checked_lookup(std::function<std::optional<CheckedFile>(const std::string&)> lookup);

  // {excluded_folders, excluded_extensions, allowed_files, always_excluded}.
  Answer get_user_lists() const;
  // {ok, changed, saved, lists}; not ok: "invalid" (no absolute folder, no extension),
  // "too_large" (the settings file would outgrow its limit).
  Answer add_excluded_folder(const std::string& path);
  Answer remove_excluded_folder(const std::string& path);
  Answer add_excluded_extension(const std::string& extension);
  Answer remove_excluded_extension(const std::string& extension);
  // The file at `path` allowed by its digest: the one its single-file check read when the
  // verdict card shows it, else the file as it is now. {ok, changed, saved, sha256, lists};
  // "unreadable" when it cannot be read.
  Answer allow_file(const std::string& path);
  // A digest the page has (an interception's record): 64 hex digits; "invalid" else.
  Answer allow_digest(const std::string& sha256, const std::string& name);
  Answer remove_allowed_file(const std::string& sha256);
  // The item's file allowed by the digest of its quarantined copy, then restored: {ok, sha256,
  // restore: the restore's answer}; "no_store", "not_found", "unreadable" (its copy).
  Answer quarantine_allow(const std::string& item_id);

  // {records, offset, more}: newest first, of one source or of all ("").
  Answer get_history(size_t offset, size_t count, const std::string& source) const;
  // Writes the history (of one source or all) as "csv" or "json" into a folder the user
  // chooses: {ok, path, count}; "unknown_format", "no_folder" (cancelled), "no_history",
  // "failed" (with the error).
  Answer export_history(const std::string& format, const std::string& source);

  // What the protections and the quarantine tell the history.
  void record_interception(const std::string& source, const nlohmann::ordered_json& record);
  void record_quarantine(std::string_view action, const nlohmann::ordered_json& item,
                         const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

  void register_commands(WindowHost& host);

 private:
  Answer _edited(ListEdit edit);
  Answer _allow(const Sha256Digest& digest, const std::string& name);
  // Publishes the lists to every road.
  void _apply();

  EngineHolder& engines_;
  const QuarantineHolder& store_;
  // Without a store of the user's, one that keeps nothing beyond the run.
  const std::unique_ptr<SettingsStore> own_settings_;
  SettingsStore* const settings_;  // never null
  const std::function<std::string()> choose_folder_;
  mutable std::mutex mutex_;  // guards what is below
  ProtectionHistory* history_ = nullptr;
  ActiveDefenseMonitor* defense_ = nullptr;
  std::function<void(const UserLists&)> listener_;
  std::function<std::optional<CheckedFile>(const std::string&)> checked_lookup_;
};

}  // namespace qorva
