#include "console/user_records.h"

#include "common/log.h"
#include "common/text.h"
#include "console/command_args.h"
#include "defense/active_defense_monitor.h"
#include "host/window_host.h"
#include "platform/digest.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/time_text.h"
#include "profile/record_export.h"

namespace qorva {
namespace {

using namespace command_args;
using Answer = UserRecords::Answer;

constexpr const char* TAG = "名单";
// The most records one page of the history takes.
constexpr size_t HISTORY_MAX_PAGE = 1000;

Answer refused(const char* reason) {
  return {{"ok", false}, {"reason", reason}};
}

std::string now_text() {
  return local_time_text("%Y-%m-%d %H:%M:%S");
}

bool known_source(const std::string& source) {
  if (source.empty()) return true;
  for (const std::string_view s : HISTORY_SOURCES) {
    if (s == source) return true;
  }
  return false;
}

}  // namespace

UserRecords::UserRecords(EngineHolder& engines, const QuarantineHolder& store,
                         SettingsStore* settings, std::function<std::string()> choose_folder)
    : engines_(engines),
      store_(store),
      own_settings_(settings ? nullptr : std::make_unique<SettingsStore>("")),
      settings_(settings ? settings : own_settings_.get()),
      choose_folder_(std::move(choose_folder)) {
  engines_.set_user_allowed(settings_->lists().allowed_digests());
}

void UserRecords::set_history(ProtectionHistory* history) {
  std::lock_guard lock(mutex_);
  history_ = history;
}

void UserRecords::set_active_defense(ActiveDefenseMonitor* defense) {
  {
    std::lock_guard lock(mutex_);
    defense_ = defense;
  }
  _apply();
}

void UserRecords::set_lists_listener(std::function<void(const UserLists&)> listener) {
  {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  _apply();
}

void UserRecords::set_checked_lookup(
    std::function<std::optional<CheckedFile>(const std::string&)> lookup) {
  std::lock_guard lock(mutex_);
  checked_lookup_ = std::move(lookup);
}

UserLists UserRecords::lists() const {
  return settings_->lists();
}

Exclusions UserRecords::exclusions() const {
  return exclusions_of(settings_->lists());
}

void UserRecords::_apply() {
  const UserLists lists = settings_->lists();
  engines_.set_user_allowed(lists.allowed_digests());
  ActiveDefenseMonitor* defense;
  std::function<void(const UserLists&)> listener;
  {
    std::lock_guard lock(mutex_);
    defense = defense_;
    listener = listener_;
  }
  if (defense) defense->set_exclusions(exclusions_of(lists));
  if (listener) listener(lists);
}

Answer UserRecords::get_user_lists() const {
  Answer out = settings_->lists().to_json();
  out["always_excluded"] = {shown_text(quarantine_path())};
  return out;
}

Answer UserRecords::_edited(ListEdit edit) {
  const bool changed = edit == ListEdit::done || edit == ListEdit::not_saved;
  if (changed) _apply();
  Answer answer;
  if (edit == ListEdit::invalid || edit == ListEdit::too_large) {
    answer = refused(list_edit_name(edit));
  } else {
    answer = {{"ok", true}, {"changed", changed}, {"saved", edit != ListEdit::not_saved}};
  }
  answer["lists"] = get_user_lists();
  return answer;
}

Answer UserRecords::add_excluded_folder(const std::string& path) {
  const ListEdit edit = settings_->add_excluded_folder(path);
  if (edit == ListEdit::done) log_line(TAG, "已排除文件夹: " + shown_text(path));
  return _edited(edit);
}

Answer UserRecords::remove_excluded_folder(const std::string& path) {
  const ListEdit edit = settings_->remove_excluded_folder(path);
  if (edit == ListEdit::done) log_line(TAG, "已取消排除文件夹: " + shown_text(path));
  return _edited(edit);
}

Answer UserRecords::add_excluded_extension(const std::string& extension) {
  const ListEdit edit = settings_->add_excluded_extension(extension);
  if (edit == ListEdit::done) log_line(TAG, "已排除扩展名: " + shown_text(extension));
  return _edited(edit);
}

Answer UserRecords::remove_excluded_extension(const std::string& extension) {
  const ListEdit edit = settings_->remove_excluded_extension(extension);
  if (edit == ListEdit::done) log_line(TAG, "已取消排除扩展名: " + shown_text(extension));
  return _edited(edit);
}

Answer UserRecords::allow_file(const std::string& path) {
  std::optional<Sha256Digest> digest;
  {
    std::function<std::optional<CheckedFile>(const std::string&)> lookup;
    {
      std::lock_guard lock(mutex_);
      lookup = checked_lookup_;
    }
    if (lookup) {
      if (const std::optional<CheckedFile> checked = lookup(path)) digest = checked->sha256;
    }
  }
  if (!digest) digest = sha256_file(path);
  if (!digest) {
    Answer answer = refused("unreadable");
    answer["path"] = shown_text(path);
    return answer;
  }
  Answer answer = _allow(*digest, shown_text(path));
  answer["path"] = shown_text(path);
  return answer;
}

Answer UserRecords::_allow(const Sha256Digest& digest, const std::string& name) {
  const ListEdit edit = settings_->allow_file(digest, name, now_text());
  if (edit == ListEdit::done)
    log_line(TAG, "已允许文件: " + name + " (SHA-256: " + hex_upper(digest) + ")");
  Answer answer = _edited(edit);
  answer["sha256"] = hex_upper(digest);
  return answer;
}

Answer UserRecords::allow_digest(const std::string& sha256, const std::string& name) {
  const std::optional<Sha256Digest> digest = parse_sha256_hex(sha256);
  if (!digest) {
    Answer answer = refused("invalid");
    answer["lists"] = get_user_lists();
    return answer;
  }
  return _allow(*digest, shown_text(name));
}

Answer UserRecords::remove_allowed_file(const std::string& sha256) {
  const std::optional<Sha256Digest> digest = parse_sha256_hex(sha256);
  if (!digest) return _edited(ListEdit::invalid);
  const ListEdit edit = settings_->remove_allowed_file(*digest);
  if (edit == ListEdit::done) log_line(TAG, "已取消允许: SHA-256 " + hex_upper(*digest));
  Answer answer = _edited(edit);
  answer["sha256"] = hex_upper(*digest);
  return answer;
}

Answer UserRecords::quarantine_allow(const std::string& item_id) {
  QuarantineManager* store = store_.get();
  if (!store) return refused("no_store");
  nlohmann::ordered_json item;
  for (const auto& listed : store->get_items()) {
    if (listed.value("id", "") == item_id) item = listed;
  }
  if (item.is_null()) return refused("not_found");
  const std::optional<Sha256Digest> digest = store->copy_digest(item_id);
  if (!digest) return refused("unreadable");
  Answer answer = _allow(*digest, item.value("path", ""));
  if (!answer["ok"].get<bool>()) return answer;
  {
    std::lock_guard lock(mutex_);
    if (history_) history_->record_quarantine("allowed", item, {{"sha256", hex_upper(*digest)}});
  }
  // Allowed, the file is the user's again: it goes back where it was.
  const StoreOutcome restored = store->restore_file(item_id);
  Answer restore{{"ok", restored.ok}};
  if (restored.ok) {
    restore["restored_to"] = restored.restored_to;
  } else {
    restore["reason"] = restored.reason;
    if (!restored.error.empty()) restore["error"] = shown_text(restored.error);
  }
  answer["restore"] = std::move(restore);
  return answer;
}

Answer UserRecords::get_history(size_t offset, size_t count, const std::string& source) const {
  if (!known_source(source)) return refused("unknown_source");
  RecordLog::Page page;
  {
    std::lock_guard lock(mutex_);
    if (history_) page = history_->newest(offset, std::min(count, HISTORY_MAX_PAGE), source);
  }
  Answer out{{"ok", true}, {"offset", offset}, {"records", page.records}, {"more", page.more}};
  return out;
}

Answer UserRecords::export_history(const std::string& format, const std::string& source) {
  if (format != "csv" && format != "json") return refused("unknown_format");
  if (!known_source(source)) return refused("unknown_source");
  {
    std::lock_guard lock(mutex_);
    if (!history_) return refused("no_history");
  }
  const std::string folder = choose_folder_ ? choose_folder_() : std::string();
  if (folder.empty()) return refused("no_folder");
  std::vector<nlohmann::ordered_json> records;
  {
    std::lock_guard lock(mutex_);
    records = history_->all(source);
  }
  const std::string text =
      format == "csv" ? records_csv(records, ProtectionHistory::columns()) : records_json(records);
  const std::string path = join_path(
      folder, "qorva-protection-history-" + local_time_text("%Y%m%d-%H%M%S") + "." + format);
  if (Result<> written = write_file_atomic(path, text, FileAccess::owner_only); !written.ok()) {
    Answer answer = refused("failed");
    answer["error"] = shown_text(written.error().message());
    log_line(TAG, "保护历史导出失败: " + written.error().message());
    return answer;
  }
  log_line(TAG, "保护历史已导出: " + shown_text(path));
  return {{"ok", true}, {"path", shown_text(path)}, {"count", records.size()}};
}

void UserRecords::record_interception(const std::string& source,
                                      const nlohmann::ordered_json& record) {
  std::lock_guard lock(mutex_);
  if (history_) history_->record_interception(source, record);
}

void UserRecords::record_quarantine(std::string_view action, const nlohmann::ordered_json& item,
                                    const nlohmann::ordered_json& extra) {
  std::lock_guard lock(mutex_);
  if (history_) history_->record_quarantine(action, item, extra);
}

void UserRecords::register_commands(WindowHost& host) {
  using nlohmann::json;
  host.add_command("get_user_lists", [this](const json& a) {
    expect_count(a, 0);
    return get_user_lists();
  });
  host.add_command("add_excluded_folder", [this](const json& a) {
    expect_count(a, 1);
    return add_excluded_folder(text_arg(a, 0));
  });
  host.add_command("remove_excluded_folder", [this](const json& a) {
    expect_count(a, 1);
    return remove_excluded_folder(text_arg(a, 0));
  });
  host.add_command("add_excluded_extension", [this](const json& a) {
    expect_count(a, 1);
    return add_excluded_extension(text_arg(a, 0));
  });
  host.add_command("remove_excluded_extension", [this](const json& a) {
    expect_count(a, 1);
    return remove_excluded_extension(text_arg(a, 0));
  });
  host.add_command("allow_file", [this](const json& a) {
    expect_count(a, 1);
    return allow_file(text_arg(a, 0));
  });
  host.add_command("allow_digest", [this](const json& a) {
    expect_count(a, 2);
    return allow_digest(text_arg(a, 0), text_arg(a, 1));
  });
  host.add_command("remove_allowed_file", [this](const json& a) {
    expect_count(a, 1);
    return remove_allowed_file(text_arg(a, 0));
  });
  host.add_command("quarantine_allow", [this](const json& a) {
    expect_count(a, 1);
    return quarantine_allow(text_arg(a, 0));
  });
  host.add_command("get_history", [this](const json& a) {
    expect_count(a, 3);
    return get_history(count_arg(a, 0), count_arg(a, 1), text_arg(a, 2));
  });
  host.add_command("export_history", [this](const json& a) {
    expect_count(a, 2);
    return export_history(text_arg(a, 0), text_arg(a, 1));
  });
}

}  // namespace qorva
