#pragma once
// The console's file and download protection (p_file, p_dl) and the exec refusal that comes
// with file protection where the system holds execs: the guards over the roads this machine
// gives, switched at run time, and what the page is told of them.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/user_texts.h"
#include "defense/exec_guard.h"
#include "defense/file_guard.h"
#include "engines/check.h"
#include "profile/user_lists.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {

// The watches each protection opens when switched on; an empty one: not available here.
struct ProtectionRoads {
  FileGuard::OpenWatch files;            // p_file's notices
  FileGuard::OpenWatch downloads;        // p_dl's: the Downloads folder
  FileGuard::OpenWatch execs;            // exec requests, with p_file (Linux as root, fanotify)
  std::string downloads_folder;          // left to p_dl while it is on
  std::vector<std::string> own_folders;  // never checked: the quarantine, settings, install
};

class FileProtection {
 public:
  FileProtection(const EngineHolder& engines, const QuarantineHolder& store,
                 GuardResponse::Notifier notify, ProtectionRoads roads);
  // Stops every watch and answers every exec still held, allowed.
  ~FileProtection();
  FileProtection(const FileProtection&) = delete;
  FileProtection& operator=(const FileProtection&) = delete;

  // "p_file" or "p_dl": true when it now stands as asked.
  bool set(std::string_view key, bool on);
  bool is_on(std::string_view key) const;
  bool available(std::string_view key) const;
  // {"p_file": road, "p_dl": road, "exec": "fanotify" | "active_defense"}: the road of each
  // where it is on or available ("" where none), and what went wrong with each ({} when
  // nothing did).
  nlohmann::ordered_json roads() const;
  nlohmann::ordered_json problems() const;

  void set_interception_callback(std::function<void(const Interception&)> callback);
  void set_language(Language language);
  void set_icon_path(const std::string& icon_path);
  // The user's exclusions for every road (the downloads folder stays p_dl's while it is on);
  // the files the user allowed are the engines' matter.
  void set_user_lists(UserLists lists);
  // Stops every watch and answers every exec still held, allowed; nothing is watched after.
  void close();

 private:
  FileGuard* _guard(std::string_view key) const;
  void _apply_lists();

  const ProtectionRoads roads_;
  std::mutex lists_mutex_;  // one change of the lists or of p_dl at a time
  UserLists lists_;
  std::unique_ptr<ExecGuard> exec_;
  std::unique_ptr<FileGuard> files_, downloads_, exec_watch_;
};

}  // namespace qorva
