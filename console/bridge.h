#pragma once
// The Bridge: the one native object the page talks to. Its commands run on the window host's
// threads; each checks the shape of what the page sent and never lets a failure escape. A
// command that acts answers what it did, {"ok": ..., ...} with a "reason" when it did not; a
// query answers its data (docs/page-protocol.md).
#include <atomic>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/user_texts.h"
#include "console/file_protection.h"
#include "console/page_contract.h"
#include "console/session_switches.h"
#include "console/user_records.h"
#include "defense/active_defense_monitor.h"
#include "engines/check.h"
#include "host/tray_icon.h"
#include "platform/file_identity.h"
#include "profile/settings.h"
#include "quarantine/quarantine_manager.h"
#include "scan/scanner.h"

namespace qorva {

class WindowHost;

// The programs open_tool may start, by tool key.
struct ToolTable {
  std::string junk_cleaner;    // t_junk
  std::string memory_cleaner;  // t_mem
  static ToolTable installed();
};

class Bridge {
 public:
  // The engines and the store as their owner publishes them (both empty until the loader has
  // made them). `settings`, when given, keeps what the settings commands take and the last
  // finished scan beyond the run; without it they hold the defaults. The bridge switches the
  // model on and off in `engines` (s_ai), from the saved setting at once.
  Bridge(EngineHolder& engines, const QuarantineHolder& store, WindowHost& host,
         ToolTable tools = ToolTable::installed(), SettingsStore* settings = nullptr);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void set_active_defense(ActiveDefenseMonitor* defense);
  // What p_file and p_dl act on; without it they act on nothing. Set once, before the window.
  void set_file_protection(FileProtection* protection);
  // What s_boot and s_menu act on (the user's session entries); without it they act on nothing.
  // Set once, before the window exists.
  void set_session_switches(const SessionSwitches* switches);
  // The language of what the console shows outside the page (the choosers, the defense's
  // balloons); set_language sets it too, for a language the page can set.
  void use_language(Language language);

  // {ok}; not ok ("no_window") without a window.
  nlohmann::ordered_json minimize();
  // Ends the program (its window, protection and all): {ok}.
  nlohmann::ordered_json close();
  // Closes the window and keeps the console running, the page's choice to go on protecting:
  // {ok}; not ok ("no_window") without a window.
  nlohmann::ordered_json close_to_background();
  nlohmann::ordered_json notify_close(const nlohmann::json& id);
  // The settings and tool commands take values as the page sent them: each writes its line
  // whatever the value's type, and acts only on the type that acts. open_tool answers {ok,
  // tool, path}, or why not: "unknown_tool", "missing", "failed" (with the error).
  nlohmann::ordered_json open_tool(const nlohmann::json& tool_key);
  nlohmann::ordered_json get_config() const;
  // {ok, theme, saved} (accent, language): what was taken, and whether it was saved (a text,
  // with a store that could write it).
  nlohmann::ordered_json set_theme(const nlohmann::json& theme);
  nlohmann::ordered_json set_accent(const nlohmann::json& color);
  nlohmann::ordered_json set_language(const nlohmann::json& lang);
  // The language the page last set (the saved one, Chinese until then): for what the console
  // says outside the page.
  Language language() const { return language_.load(); }
  // {ok, key, value, applied, saved} and, for set_protection, the protection as it now stands
  // (as in get_state); not ok ("not_boolean") for a value that is no switch state. A boolean
  // for a switch of the record is saved; any other key or value is not. s_ai switches the
  // model of every check from the next one on.
  // `save` false: switched for now only (the tray's pause), the saved switch stays.
  nlohmann::ordered_json set_protection(const nlohmann::json& key, const nlohmann::json& value,
                                        bool save = true);
  nlohmann::ordered_json set_setting(const nlohmann::json& key, const nlohmann::json& value);
  // Empty text when the user cancels. Throws when the chooser cannot be shown.
  std::string select_folder();
  std::string select_file();
  // One call into the page; a failed one is written as "[JS调用] 失败: {error}".
  void _send_js(PageFunction function, const PageArgs& args);
  // The quarantine commands answer what the store did: {ok, id, name} (a restore with
  // restored_to and renamed), or why not: "no_store", "not_found", "no_copy", "failed" (with
  // the error). restore_all answers {ok, restored, failed}, clear {ok, cleared, copies_kept}.
  nlohmann::ordered_json quarantine_restore_all();
  nlohmann::ordered_json quarantine_clear();
  nlohmann::ordered_json quarantine_restore(const std::string& item_id);
  nlohmann::ordered_json quarantine_delete(const std::string& item_id);
  nlohmann::ordered_json detect_file(const std::string& file_path);
  // What a later start handed over: a custom scan of the folder (none while a scan runs: a
  // line says so), and a single-file check of the file shown in the page (showFileCheck).
  void scan_folder(const std::string& folder);
  void check_handed_file(const std::string& file_path);

  // The on-demand scan and its results (the Scanner holds their state and gives the answers).
  nlohmann::ordered_json start_scan(const std::string& mode);
  nlohmann::ordered_json pause_scan();
  nlohmann::ordered_json resume_scan();
  nlohmann::ordered_json cancel_scan();
  // At most `count` (up to SCAN_RESULTS_MAX_PAGE) of the scan's results from `offset` on, with
  // how many there are and which list they belong to; the page fills what it shows from them.
  nlohmann::ordered_json get_scan_results(size_t offset, size_t count);
  nlohmann::ordered_json handle_scan_item(const std::string& item_id, const std::string& action);
  nlohmann::ordered_json handle_scan_items(const std::vector<std::string>& item_ids,
                                           const std::string& action);

  // Everything a page that loads again needs to be whole: quarantine items, engine state,
  // protection state, recent interceptions, scan state and the first of its results (the
  // rest through get_scan_results).
  nlohmann::ordered_json get_state();
  // Whether a scan runs (its workers included), without the state's results.
  bool scanning() const { return scanner_.is_scanning(); }
  // A threat the active defense or file, download or exec protection stopped: kept for
  // get_state and shown to the page.
  void record_interception(const Interception& interception);
  // Quarantines one file the page checked: {ok, item}, or why not ("no_store", "missing",
  // "changed", "failed", with the error).
  nlohmann::ordered_json quarantine_file(const std::string& file_path, const std::string& reason);

  // The engines' content and the last update check, as get_state and showContent give them:
  // {version, created, demonstration, age_days, status, last_check, updater}; status is
  // "protected", "out_of_date" (older than CONTENT_FRESH_DAYS) or "demonstration".
  nlohmann::ordered_json content_state();
  // content_state's status alone, which the tray shows too.
  TrayContent content_status();
  // New content is in use, or a check ended: the page is told.
  void content_changed(bool reloaded);
  // "Update now": starts the install's updater, which the reloader then hears from; {ok} or
  // {ok: false, error}.
  nlohmann::ordered_json update_now();
  // The mirrors the updater started by "Update now" fetches from: {ok} or {ok: false, error}.
  nlohmann::ordered_json set_mirrors(const std::vector<std::string>& urls);

  // Makes every page command known to the host.
  void register_commands(WindowHost& host);

  PageContract& page() { return page_; }
  // The user's lists and protection history, and their commands.
  UserRecords& user_records() { return records_; }

 private:
  ScannerSettings scanner_settings();
  nlohmann::ordered_json _protection_state() const;
  bool _save_text(const char* key, const nlohmann::json& value);
  bool _save_switch(std::string_view group, const nlohmann::json& key, const nlohmann::json& value);
  EngineHolder& engines_;
  const QuarantineHolder& store_;
  WindowHost& host_;
  ToolTable tools_;
  SettingsStore* settings_;
  const SessionSwitches* session_ = nullptr;
  ActiveDefenseMonitor* active_defense = nullptr;
  FileProtection* file_protection_ = nullptr;
  std::atomic<Language> language_{Language::zh};
  PageContract page_;
  ConsolePageChannel scan_page_;
  UserRecords records_;  // before the scanner, which asks it for the exclusions
  Scanner scanner_;
  std::mutex interceptions_mutex_;
  std::deque<nlohmann::ordered_json> interceptions_;
  // What the last single-file checks read, by path (newest last): the verdict card's
  // quarantine acts on that file alone.
  std::mutex checked_mutex_;
  std::deque<std::pair<std::string, CheckedFile>> checked_;
};

}  // namespace qorva
