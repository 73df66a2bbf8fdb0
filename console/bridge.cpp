/*
 * Answers the commands the page sends and pushes news back to it, joining the window host, the
 * engines, the quarantine store, the scanner, the saved settings and the protection monitors.
 * register_commands ties each command name to a method, which checks what it was given, acts
 * through one of those parts and returns a JSON answer with the outcome. The store, the settings,
 * the session switches and both monitors may be absent, and the answers then say so. The language,
 * the recent file checks and the recent interceptions are kept here, the last two each under its
 * own mutex.
 */
#include "console/bridge.h"

#include <algorithm>
#include <cstdint>

#include "common/log.h"
#include "common/text.h"
#include "console/command_args.h"
#include "defense/active_defense_monitor.h"
#include "engines/ai_detector.h"
#include "engines/hash_database.h"
#include "engines/verdict.h"
#include "host/window_host.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/launcher.h"
#include "platform/time_text.h"
#include "quarantine/quarantine_manager.h"

namespace qorva {
namespace {

using namespace command_args;

// The 51st interception pushes out the oldest. The limit holds for the list shown by get_state;
// records_ is handed each one regardless.
constexpr size_t MAX_INTERCEPTIONS = 50;
// The single-file checks remembered for the verdict card's quarantine: a few cards' worth.
constexpr size_t MAX_CHECKED = 16;

// A value as the page sent it: text as itself, a boolean as "True" / "False", anything else
// as JSON.
std::string as_sent(const nlohmann::json& value) {
  // Taken out directly, because dump() would put quotes around the text.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return bool_text(value.get<bool>());
  // With its default handler dump() throws on ill-formed UTF-8, and a mere log line would then
  // fail the command.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using Answer = nlohmann::ordered_json;

Answer done() {
  return {{"ok", true}};
}

Answer refused(const char* reason) {
  return {{"ok", false}, {"reason", reason}};
}

// What the store did with one item, as the page's answer.
Answer store_answer(const StoreOutcome& outcome, const std::string& id) {
  Answer answer{{"ok", outcome.ok}};
  // The item's own id comes first. The id asked for stands in when the store returned no item, and
  // restore_all, which asks for none, passes an empty one.
  answer["id"] = outcome.item.is_object() ? outcome.item.value("id", id) : id;
  if (outcome.item.is_object()) answer["name"] = outcome.item.value("name", "");
  if (outcome.ok) {
    if (!outcome.restored_to.empty()) {
      answer["restored_to"] = outcome.restored_to;
      // Tells the page that the file came back under another path than the one it was taken from.
      // The item must be an object here, since value() throws on other JSON types.
      answer["renamed"] = outcome.restored_to != outcome.item.value("path", "");
    }
  } else {
    // The reason is a fixed word for the page to act on; the error is free text and passes through
    // shown_text before it is displayed.
    answer["reason"] = outcome.reason;
    if (!outcome.error.empty()) answer["error"] = shown_text(outcome.error);
  }
  return answer;
}

Answer no_store(const std::string& id) {
  Answer answer = refused("no_store");
  answer["id"] = id;
  return answer;
}

// A switch's answer: the value as taken, and whether it acts on anything.
Answer switch_answer(const nlohmann::json& key, const nlohmann::json& value, bool applied) {
  // ok says that the value was a boolean, not that anything changed. Turning on p_proc with no
  // monitor attached gives ok true and applied false.
  Answer answer{{"ok", value.is_boolean()}};
  if (!value.is_boolean()) answer["reason"] = "not_boolean";
  answer["key"] = key;
  answer["value"] = value;
  answer["applied"] = applied;
  return answer;
}

}  // namespace

ToolTable ToolTable::installed() {
  // The values are matched to the fields by position, so their order must follow the struct's
  // declaration.
  return ToolTable{junk_cleaner_path(), memory_cleaner_path()};
}

// scanner_settings() runs while the members are still being built and reads settings_, so
// settings_ has to be declared before scanner_. The callbacks given to records_ and scanner_ hold
// this, so the object must stay at its address for as long as they can be called.
Bridge::Bridge(EngineHolder& engines, const QuarantineHolder& store, WindowHost& host,
               ToolTable tools, SettingsStore* settings)
    : engines_(engines),
      store_(store),
      host_(host),
      tools_(std::move(tools)),
      settings_(settings),
      page_(host),
      scan_page_(page_),
      records_(engines, store, settings, [this] { return select_folder(); }),
      scanner_(engines, store, scan_page_, scanner_settings()) {
  // What was saved acts from the start: the language of what the console says outside the
  // page, and the model's switch for every check (the user's allowed files come with the
  // lists' commands).
  if (settings_) {
    // One copy serves both lines below, so the language and the model's switch come from the same
    // state of the settings.
    const Settings saved = settings_->settings();
    language_.store(language_of(saved.language));
    engines_.set_model_switched_off(!saved.on(SETTINGS_GROUP, "s_ai"));
  }
  // "Allow" on the verdict card takes the digest its check read.
  records_.set_checked_lookup([this](const std::string& path) -> std::optional<CheckedFile> {
    // Searches from the newest check back and returns a copy, which stays valid after the lock is
    // gone and the entry is dropped. A path with no remembered check gives nothing.
    std::lock_guard lock(checked_mutex_);
    for (auto it = checked_.rbegin(); it != checked_.rend(); ++it) {
      if (it->first == path) return it->second;
    }
    return std::nullopt;
  });
}

ScannerSettings Bridge::scanner_settings() {
  ScannerSettings s;
  s.select_folder = [this] { return select_folder(); };
  // Asked through a callback, so the scanner gets the exclusions as they stand at the time of the
  // call, not as they were at construction.
  s.exclusions = [this] { return records_.exclusions(); };
  // Without a settings store neither member is filled in: no earlier scan is offered and a
  // finished one is not kept.
  if (settings_) {
    s.last_scan = settings_->last_scan();
    s.scan_finished = [store = settings_](const nlohmann::ordered_json& summary) {
      // A scan's id means something within its run alone.
      nlohmann::ordered_json kept = summary;
      kept.erase("scan_id");
      store->set_last_scan(kept);
    };
  }
  return s;
}

bool Bridge::_save_text(const char* key, const nlohmann::json& value) {
  // False covers three cases the caller doesn't tell apart: no settings store, a value that isn't
  // text, and a store that did not take it.
  return settings_ && value.is_string() && settings_->set_text(key, value.get<std::string>());
}

bool Bridge::_save_switch(std::string_view group, const nlohmann::json& key,
                          const nlohmann::json& value) {
  // The type checks come first because get<>() throws on a JSON value of another type; here a
  // wrong type means "not saved" instead.
  return settings_ && key.is_string() && value.is_boolean() &&
         settings_->set_switch(group, key.get<std::string>(), value.get<bool>());
}

void Bridge::set_active_defense(ActiveDefenseMonitor* defense) {
  active_defense = defense;
  if (!defense) return;
  // The monitor is attached after the constructor has read the saved language, so it has to be
  // told here; later changes reach it through use_language.
  defense->set_language(language_.load());
  records_.set_active_defense(defense);
}

void Bridge::set_file_protection(FileProtection* protection) {
  file_protection_ = protection;
  // The lists as they stand now, and again after each change of them.
  records_.set_lists_listener(
      protection ? std::function<void(const UserLists&)>(
                       [protection](const UserLists& lists) { protection->set_user_lists(lists); })
                 : nullptr);
  if (protection) protection->set_language(language_.load());
}

void Bridge::use_language(Language language) {
  // Stored first, so a chooser opened from now on has the new title; the two monitors hold their
  // own setting and are told one by one if attached.
  language_.store(language);
  if (active_defense) active_defense->set_language(language);
  if (file_protection_) file_protection_->set_language(language);
}

void Bridge::set_session_switches(const SessionSwitches* switches) {
  // Null is accepted: s_boot and s_menu are then reported as unavailable, and changing them goes
  // no further than the saved settings.
  session_ = switches;
}

Answer Bridge::minimize() {
  auto window = host_.first_window();
  if (!window) return refused("no_window");
  window->minimize();
  return done();
}

Answer Bridge::close() {
  // Quitting is the one way protection ends with the window: the whole program goes.
  host_.quit();
  return done();
}

Answer Bridge::close_to_background() {
  auto window = host_.first_window();
  if (!window) return refused("no_window");
  // The host must be told to stay before its window goes; in the other order destroy() would run
  // without that request in place.
  host_.keep_running_once();
  window->destroy();
  log_line("系统", "窗口已关闭, QORVA 在后台继续防护");
  return done();
}

Answer Bridge::notify_close(const nlohmann::json& id) {
  log_line("通知", "已关闭: " + as_sent(id));
  return done();
}

Answer Bridge::open_tool(const nlohmann::json& tool_key) {
  std::string path;
  // Comparing JSON with a text is simply false for numbers, null and other types, so a key of any
  // type can reach the unknown-tool answer without throwing.
  if (tool_key == "t_junk") {
    path = tools_.junk_cleaner;
  } else if (tool_key == "t_mem") {
    path = tools_.memory_cleaner;
  } else {
    log_line("工具", "未知工具: " + as_sent(tool_key));
    Answer answer = refused("unknown_tool");
    answer["tool"] = tool_key;
    return answer;
  }
  // Starts as a success and is corrected below, so tool and path are in the answer whichever way
  // the launch ends.
  Answer answer = done();
  answer["tool"] = tool_key;
  answer["path"] = shown_text(path);
  // Checked apart from the launch so that the page can tell a tool that isn't there ("missing")
  // from one that would not start ("failed").
  if (!path_exists(path)) {
    log_line("工具", "文件不存在: " + path);
    answer["ok"] = false;
    answer["reason"] = "missing";
    return answer;
  }
  std::string error;
  if (launch_program(path, &error)) {
    log_line("工具", "已启动: " + path);
  } else {
    log_line("工具", "启动失败: " + error);
    answer["ok"] = false;
    answer["reason"] = "failed";
    answer["error"] = shown_text(error);
  }
  return answer;
}

nlohmann::ordered_json Bridge::get_config() const {
  // With no settings store the page still gets a full configuration, made of the defaults.
  nlohmann::ordered_json config =
      settings_ ? settings_->settings().to_json() : Settings().to_json();
  // s_boot and s_menu are what stands in the session, whatever was saved: never on while
  // nothing would start.
  if (session_) {
    config["settings"]["s_boot"] = session_->is_on(SessionEntry::start_at_sign_in);
    config["settings"]["s_menu"] = session_->is_on(SessionEntry::scan_with);
  }
  return config;
}

Answer Bridge::set_theme(const nlohmann::json& theme) {
  log_line("配置", "主题已切换为: " + as_sent(theme));
  // ok stands for the command having been taken; whether the theme will outlast this run is in
  // saved, which is false for a value that isn't text.
  return {{"ok", true}, {"theme", theme}, {"saved", _save_text("theme", theme)}};
}

Answer Bridge::set_accent(const nlohmann::json& color) {
  log_line("配置", "强调色已保存: " + as_sent(color));
  return {{"ok", true}, {"accent", color}, {"saved", _save_text("accent", color)}};
}

Answer Bridge::set_language(const nlohmann::json& lang) {
  log_line("配置", "语言已切换为: " + as_sent(lang));
  // language_of reads anything but "en" as Chinese, so without this test a value such as "fr"
  // would switch the running program to Chinese.
  if (lang == "zh" || lang == "en") use_language(language_of(lang.get<std::string>()));
  return {{"ok", true}, {"language", lang}, {"saved", _save_text("language", lang)}};
}

Answer Bridge::set_protection(const nlohmann::json& key, const nlohmann::json& value, bool save) {
  log_line("防护", as_sent(key) + " = " + as_sent(value));
  // Only a boolean switches anything: a text "false" must not read as on.
  bool applied = key == "p_proc" && value.is_boolean() && active_defense;
  if (applied) active_defense->set_enabled(value.get<bool>());
  // Stays true unless the file protection reports otherwise; set_enabled gives no result to
  // compare.
  bool now_as_asked = true;
  // The key is known to be text once it equals one of the two names, so get<std::string>() can't
  // throw. A key the protection calls unavailable leaves applied false.
  if ((key == "p_file" || key == "p_dl") && value.is_boolean() && file_protection_ &&
      file_protection_->available(key.get<std::string>())) {
    applied = true;
    now_as_asked = file_protection_->set(key.get<std::string>(), value.get<bool>());
  }
  Answer answer = switch_answer(key, value, applied);
  if (!now_as_asked) {
    // The watch could not be opened: the switch stays off, and the page is told why.
    answer["ok"] = false;
    answer["reason"] = "not_applied";
  }
  // With save false nothing is written and saved is false: the switch then acts for this run
  // alone.
  answer["saved"] = save && _save_switch(PROTECTION_GROUP, key, value);
  // Read after the switching, so the page can correct its controls from what really holds, even
  // when the request failed.
  answer["protection"] = _protection_state();
  return answer;
}

Answer Bridge::set_setting(const nlohmann::json& key, const nlohmann::json& value) {
  log_line("设置", as_sent(key) + " = " + as_sent(value));
  // s_ai switches the model of every check from the next one on.
  if (key == "s_ai" && value.is_boolean()) {
    // The engines keep the opposite sense: s_ai true means switched off false.
    engines_.set_model_switched_off(!value.get<bool>());
    Answer answer = switch_answer(key, value, true);
    answer["saved"] = _save_switch(SETTINGS_GROUP, key, value);
    return answer;
  }
  // A key that isn't text or names no session entry gives an empty entry and falls into the
  // saving-only branch below.
  const std::optional<SessionEntry> entry =
      key.is_string() ? SessionSwitches::entry_of(key.get<std::string>()) : std::nullopt;
  // Nothing in the session is touched here: the answer says applied false, and saved tells whether
  // the value was at least kept.
  if (!session_ || !entry || !value.is_boolean()) {
    Answer answer = switch_answer(key, value, false);
    answer["saved"] = _save_switch(SETTINGS_GROUP, key, value);
    return answer;
  }
  // The switch is what the session now holds; that is what is kept too.
  const bool now = session_->set(*entry, value.get<bool>());
  Answer answer = switch_answer(key, value, true);
  // Asked for true while the session ends up at false, the page gets ok false, value true and
  // state false, and false is what goes to the settings.
  if (now != value.get<bool>()) {
    answer["ok"] = false;
    answer["reason"] = "not_applied";
  }
  answer["state"] = now;
  answer["saved"] = _save_switch(SETTINGS_GROUP, key, now);
  return answer;
}

std::string Bridge::select_folder() {
  // Serves the page's command and also the choosers of records_ and scanner_. The language is read
  // at each call, so the title follows a switch made while running.
  return host_.choose_folder(user_text(language_.load(), UserText::choose_scan_folder));
}

std::string Bridge::select_file() {
  return host_.choose_file(user_text(language_.load(), UserText::choose_file));
}

void Bridge::_send_js(PageFunction function, const PageArgs& args) {
  std::string error;
  // A failed call with an empty error is passed over in silence; a line is logged when there is a
  // text to log.
  if (!page_.call(function, args, &error) && !error.empty()) log_line("JS调用", "失败: " + error);
}

Answer Bridge::quarantine_restore_all() {
  Answer answer{{"ok", false}};
  auto* store = store_.get();
  // The reason is set but the return waits until both arrays exist, so the page can walk restored
  // and failed without first asking whether there was a store.
  if (!store) answer["reason"] = "no_store";
  answer["restored"] = Answer::array();
  answer["failed"] = Answer::array();
  if (!store) return answer;
  for (const StoreOutcome& outcome : store->restore_all()) {
    answer[outcome.ok ? "restored" : "failed"].push_back(store_answer(outcome, ""));
  }
  // One item that failed makes the whole answer false, though the others stay restored. Nothing to
  // restore leaves failed empty and counts as success.
  answer["ok"] = answer["failed"].empty();
  return answer;
}

Answer Bridge::quarantine_clear() {
  auto* store = store_.get();
  if (!store) return refused("no_store");
  const ClearOutcome outcome = store->clear_all();
  // A failed clear gives no counts; cleared and copies_kept appear in the success answer below.
  if (!outcome) {
    Answer answer = refused("failed");
    answer["error"] = outcome.error;
    return answer;
  }
  return {{"ok", true}, {"cleared", outcome.cleared}, {"copies_kept", outcome.copies_kept}};
}

Answer Bridge::quarantine_restore(const std::string& item_id) {
  auto* store = store_.get();
  if (!store) return no_store(item_id);
  return store_answer(store->restore_file(item_id), item_id);
}

Answer Bridge::quarantine_delete(const std::string& item_id) {
  auto* store = store_.get();
  if (!store) return no_store(item_id);
  return store_answer(store->delete_file(item_id), item_id);
}

nlohmann::ordered_json Bridge::detect_file(const std::string& file_path) {
  std::optional<CheckedFile> checked;
  const std::shared_ptr<const EngineSet> set = engines_.current();  // for the whole check
  // The qualified name is needed: inside the class, detect_file alone would find this method and
  // hide the free function. checked is filled in by the check and stays empty if it has nothing to
  // remember.
  nlohmann::ordered_json result = to_json(qorva::detect_file(*set, file_path, &checked));
  // Taken after the check, so a slow file doesn't hold up the other users of checked_.
  std::lock_guard lock(checked_mutex_);
  // The older entry goes even when this check left nothing, so a stale digest can't be used for
  // the path. It also keeps each path to one entry.
  std::erase_if(checked_, [&](const auto& entry) { return entry.first == file_path; });
  if (checked) {
    checked_.emplace_back(file_path, *checked);
    // A 17th path pushes out the one checked longest ago.
    if (checked_.size() > MAX_CHECKED) checked_.pop_front();
  }
  // The card names the file as it is shown, never as its bytes would draw themselves.
  result["file_path"] = shown_text(file_path);
  // The name is cut from the raw path and then made showable. checked_ keeps the raw path as its
  // key, and that is what later look-ups are compared with.
  result["file_name"] = shown_text(file_name_of(file_path));
  return result;
}

void Bridge::scan_folder(const std::string& folder) {
  // Tested here because this call has no page answer to carry a refusal; the log line is what
  // tells that the folder was passed over.
  if (scanner_.is_scanning()) {
    log_line("扫描", "已有扫描在进行, 未扫描: " + folder);
    return;
  }
  scanner_.start_scan("custom", folder);
}

void Bridge::check_handed_file(const std::string& file_path) {
  log_line("扫描", "检查交来的文件: " + file_path);
  // Goes through the same method as the page's command, so the result is remembered and the card
  // it opens can quarantine or allow the file.
  const nlohmann::ordered_json result = detect_file(file_path);
  std::string error;
  if (!page_.call(PageFunction::show_file_check, {result}, &error) && !error.empty()) {
    log_line("JS调用", "失败: " + error);
  }
}

Answer Bridge::quarantine_file(const std::string& file_path, const std::string& reason) {
  QuarantineManager* store = store_.get();
  if (!store) return refused("no_store");
  // Copied out under the lock, which is released before the store starts its work on the file. It
  // stays empty for a path that was not checked or has been pushed out, and the store is then
  // called without a digest.
  std::optional<CheckedFile> checked;
  {
    std::lock_guard lock(checked_mutex_);
    for (const auto& [path, file] : checked_) {
      if (path == file_path) checked = file;
    }
  }
  const StoreOutcome outcome = store->add_file_copy(file_path, reason, checked);
  // The outcome converts to a boolean; the item goes to the page in success alone, a reason and
  // perhaps an error otherwise.
  if (outcome) return {{"ok", true}, {"item", outcome.item}};
  Answer answer = refused(outcome.reason.c_str());
  if (!outcome.error.empty()) answer["error"] = shown_text(outcome.error);
  return answer;
}

Answer Bridge::start_scan(const std::string& mode) {
  // The scan commands from here to handle_scan_items pass straight to the scanner, which holds the
  // scan's state and makes the answers.
  return scanner_.start_scan(mode);
}

Answer Bridge::pause_scan() {
  return scanner_.pause_scan();
}

Answer Bridge::resume_scan() {
  return scanner_.resume_scan();
}

Answer Bridge::cancel_scan() {
  return scanner_.cancel_scan();
}

nlohmann::ordered_json Bridge::get_scan_results(size_t offset, size_t count) {
  return scanner_.results(offset, count);
}

Answer Bridge::handle_scan_item(const std::string& item_id, const std::string& action) {
  return scanner_.handle_scan_item(item_id, action);
}

Answer Bridge::handle_scan_items(const std::vector<std::string>& item_ids,
                                 const std::string& action) {
  return scanner_.handle_scan_items(item_ids, action);
}

nlohmann::ordered_json Bridge::get_state() {
  nlohmann::ordered_json state;
  state["window"] = host_.backend_name();
  auto* store = store_.get();
  // Lets the page tell an empty quarantine from one that isn't there, since the array below is
  // empty in both cases.
  state["quarantine_ready"] = store != nullptr;
  state["quarantine"] = nlohmann::ordered_json::array();
  if (store) {
    for (auto& item : store->get_items()) state["quarantine"].push_back(std::move(item));
  }
  auto list_state = [](const HashDatabase* db) {
    nlohmann::ordered_json s;
    s["present"] = db != nullptr;
    s["loaded"] = db && db->is_loaded;
    // A list that is present but not loaded counts as 0, without being asked for its count.
    s["count"] = db && db->is_loaded ? db->count() : 0;
    return s;
  };
  // Holding one set for all the lines below makes them describe the same engines, even if the
  // holder moves on to another set meanwhile.
  const std::shared_ptr<const EngineSet> set = engines_.current();
  nlohmann::ordered_json engines;
  engines["virus_db"] = list_state(set->virus_db.get());
  engines["white_db"] = list_state(set->white_db.get());
  const AIDetector* ai = set->ai_detector.get();
  // Switched off, the model stays loaded but judges nothing: the page says so instead of ready.
  engines["ai_detector"] = {{"present", ai != nullptr},
                            {"loaded", ai && ai->is_loaded},
                            {"ready", ai && ai->is_ready()},
                            {"switched_off", set->model_switched_off}};
  state["engines"] = std::move(engines);
  state["protection"] = _protection_state();
  // Which switches can act here, apart from how they stand: the two session entries need the
  // session switches, while the model's switch works without them.
  state["settings_available"] = {{"s_ai", true},
                                 {"s_cloud", false},
                                 {"s_boot", session_ != nullptr},
                                 {"s_menu", session_ != nullptr}};
  // The settings that act, as they stand (s_boot and s_menu on only while this install's entry
  // is there).
  state["settings"] =
      session_ ? session_->states() : nlohmann::ordered_json{{"s_boot", false}, {"s_menu", false}};
  // Taken from the engines and not from the saved settings, so it shows what the next check will
  // do.
  state["settings"]["s_ai"] = !engines_.model_switched_off();
  {
    // Held just for the copying; the scanner and the rest are asked after it is released.
    std::lock_guard lock(interceptions_mutex_);
    state["interceptions"] = nlohmann::ordered_json::array();
    for (const auto& r : interceptions_) state["interceptions"].push_back(r);
  }
  state["scan"] = scanner_.state();
  state["content"] = content_state();
  return state;
}

Answer Bridge::_protection_state() const {
  // The switches as they really are, and the road each one takes here.
  FileProtection* files = file_protection_;
  // Asked by key, as in set_protection, so a switch shown as available is one that command can
  // pass on.
  const bool file_available = files && files->available("p_file");
  const bool dl_available = files && files->available("p_dl");
  // A part that isn't attached reads as off and not running, because each test looks at the
  // pointer before it uses it.
  Answer state{{"monitor_running", active_defense && active_defense->is_running()},
               {"p_proc", active_defense && active_defense->is_enabled()},
               {"p_dl", files && files->is_on("p_dl")},
               {"p_file", files && files->is_on("p_file")},
               {"available",
                {{"p_proc", active_defense != nullptr},
                 {"p_dl", dl_available},
                 {"p_file", file_available}}}};
  // Without the file protection its two roads are empty texts; exec names the active defense in
  // that case even if no monitor is attached.
  state["roads"] =
      files ? files->roads() : Answer{{"p_file", ""}, {"p_dl", ""}, {"exec", "active_defense"}};
  state["problems"] = files ? files->problems() : Answer::object();
  return state;
}

void Bridge::record_interception(const Interception& interception) {
  // The time is when the report arrives here. A missing score or digest becomes JSON null, so the
  // page can tell "no score" from a score of 0.
  nlohmann::ordered_json record{
      {"time", local_time_text("%Y-%m-%d %H:%M:%S")},
      {"name", shown_text(file_name_of(interception.file_path))},
      {"path", shown_text(interception.file_path)},
      {"threat_name", interception.threat_name},
      {"engine", interception.engine},
      {"score", interception.score ? nlohmann::ordered_json(*interception.score)
                                   : nlohmann::ordered_json(nullptr)},
      {"quarantined", interception.quarantined},
      {"source", interception.source},
      {"sha256", interception.sha256 ? nlohmann::ordered_json(hex_upper(*interception.sha256))
                                     : nlohmann::ordered_json(nullptr)}};
  records_.record_interception(interception.source, record);
  {
    // Listed before the page is told, so a get_state made in response to the news already contains
    // it. The lock ends before the call to the page.
    std::lock_guard lock(interceptions_mutex_);
    interceptions_.push_back(record);
    while (interceptions_.size() > MAX_INTERCEPTIONS) interceptions_.pop_front();
  }
  page_.add_interception(record);
}

// The handlers hold this, so the bridge must live as long as the host can run a command.
// expect_count comes first in each one because indexing a constant JSON array past its end is
// undefined, not an error that could be caught.
void Bridge::register_commands(WindowHost& host) {
  using nlohmann::json;
  // Each command returns JSON data; a thrown failure is turned into the page's error answer by
  // the host, so nothing escapes a command.
  host.add_command("minimize", [this](const json& a) {
    expect_count(a, 0);
    return minimize();
  });
  host.add_command("close", [this](const json& a) {
    expect_count(a, 0);
    return close();
  });
  host.add_command("close_to_background", [this](const json& a) {
    expect_count(a, 0);
    return close_to_background();
  });
  host.add_command("notify_close", [this](const json& a) {
    expect_count(a, 1);
    return notify_close(a[0]);
  });
  // The raw JSON value is passed on where the method itself deals with any type; commands that
  // need a text take it through text_arg.
  host.add_command("open_tool", [this](const json& a) {
    expect_count(a, 1);
    return open_tool(a[0]);
  });
  host.add_command("get_config", [this](const json& a) {
    expect_count(a, 0);
    return get_config();
  });
  host.add_command("set_theme", [this](const json& a) {
    expect_count(a, 1);
    return set_theme(a[0]);
  });
  host.add_command("set_accent", [this](const json& a) {
    expect_count(a, 1);
    return set_accent(a[0]);
  });
  host.add_command("set_language", [this](const json& a) {
    expect_count(a, 1);
    return set_language(a[0]);
  });
  // The page sends no third value, so save keeps its declared default.
  host.add_command("set_protection", [this](const json& a) {
    expect_count(a, 2);
    return set_protection(a[0], a[1]);
  });
  host.add_command("set_setting", [this](const json& a) {
    expect_count(a, 2);
    return set_setting(a[0], a[1]);
  });
  // The return type is spelled out because select_folder gives a plain string and the answer has
  // to be JSON; select_file needs the same.
  host.add_command("select_folder", [this](const json& a) -> Answer {
    expect_count(a, 0);
    return select_folder();
  });
  host.add_command("select_file", [this](const json& a) -> Answer {
    expect_count(a, 0);
    return select_file();
  });
  host.add_command("quarantine_restore_all", [this](const json& a) {
    expect_count(a, 0);
    return quarantine_restore_all();
  });
  host.add_command("quarantine_clear", [this](const json& a) {
    expect_count(a, 0);
    return quarantine_clear();
  });
  host.add_command("quarantine_restore", [this](const json& a) {
    expect_count(a, 1);
    return quarantine_restore(text_arg(a, 0));
  });
  host.add_command("quarantine_delete", [this](const json& a) {
    expect_count(a, 1);
    return quarantine_delete(text_arg(a, 0));
  });
  host.add_command("detect_file", [this](const json& a) {
    expect_count(a, 1);
    return detect_file(text_arg(a, 0));
  });
  host.add_command("start_scan", [this](const json& a) {
    expect_count(a, 1);
    return start_scan(text_arg(a, 0));
  });
  host.add_command("pause_scan", [this](const json& a) {
    expect_count(a, 0);
    return pause_scan();
  });
  host.add_command("resume_scan", [this](const json& a) {
    expect_count(a, 0);
    return resume_scan();
  });
  host.add_command("cancel_scan", [this](const json& a) {
    expect_count(a, 0);
    return cancel_scan();
  });
  host.add_command("handle_scan_item", [this](const json& a) {
    expect_count(a, 2);
    return handle_scan_item(text_arg(a, 0), text_arg(a, 1));
  });
  host.add_command("handle_scan_items", [this](const json& a) {
    expect_count(a, 2);
    return handle_scan_items(text_list_arg(a, 0), text_arg(a, 1));
  });
  host.add_command("quarantine_file", [this](const json& a) {
    expect_count(a, 2);
    return quarantine_file(text_arg(a, 0), text_arg(a, 1));
  });
  host.add_command("get_scan_results", [this](const json& a) {
    expect_count(a, 2);
    return get_scan_results(count_arg(a, 0), count_arg(a, 1));
  });
  host.add_command("get_state", [this](const json& a) {
    expect_count(a, 0);
    return get_state();
  });
  host.add_command("update_now", [this](const json& a) {
    expect_count(a, 0);
    return update_now();
  });
  host.add_command("set_mirrors", [this](const json& a) {
    expect_count(a, 1);
    return set_mirrors(text_list_arg(a, 0));
  });
  // records_ adds its own commands to the same host, so its names and those above share one space.
  records_.register_commands(host);
}

}  // namespace qorva
