#include "quarantine/quarantine_manager.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/engines.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/file_ops.h"
#include "platform/json_file.h"
#include "platform/time_text.h"

namespace qorva {
namespace {

constexpr const char* TAG = "隔离区";

using Item = nlohmann::ordered_json;

// Items read from the list file may lack any member or hold another type there.
std::optional<std::string> text_member(const Item& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string name_of(const Item& item) {
  return text_member(item, "name").value_or("");
}

bool has_id(const Item& item, const std::string& id) {
  auto value = text_member(item, "id");
  return value && *value == id;
}

void require_utf8(const std::string& text, const char* what) {
  // The list and the page take UTF-8 only; such a file cannot be recorded, so it is not moved.
  if (!utf8_is_valid(text)) throw std::runtime_error(std::string(what) + " is not valid UTF-8");
}

}  // namespace

QuarantineManager::QuarantineManager(std::string quarantine_dir, PageChannel* page)
    : quarantine_dir_(std::move(quarantine_dir)), page_(page) {
  _ensure_dir();
  _load_quarantine();
}

std::string QuarantineManager::info_path() const {
  return join_path(quarantine_dir_, QUARANTINE_INFO_NAME);
}

void QuarantineManager::_ensure_dir() {
  // A folder made here is the owner's alone: the captured files are no one else's to read.
  // One that exists already keeps the modes its owner gave it.
  const bool made = !path_exists(quarantine_dir_);
  create_folders(quarantine_dir_);
  if (made) make_private_folder(quarantine_dir_);
}

void QuarantineManager::_load_quarantine() {
  const std::string path = info_path();
  if (!path_exists(path)) {
    log_line(TAG, "无隔离文件");
    return;
  }
  try {
    items_ = read_quarantine_list(path);
    log_line(TAG, "加载了 " + std::to_string(items_.size()) + " 个隔离文件");
  } catch (const QuarantineListTooLarge& e) {
    // Its records are real: the first save keeps the file under another name.
    items_.clear();
    keep_refused_list_ = true;
    log_line(TAG, std::string("加载信息失败: ") + e.what() + ", 保存时原文件改名保留为 " +
                      QUARANTINE_INFO_NAME + REFUSED_SUFFIX);
  } catch (const std::exception& e) {
    items_.clear();
    log_line(TAG, std::string("加载信息失败: ") + e.what());
  }
}

void QuarantineManager::_write_list() {
  const std::string text = quarantine_list_text_within_limits(items_);
  const std::string path = info_path();
  if (keep_refused_list_ && name_taken(path)) {
    for (int k = 0;; ++k) {
      const std::string aside =
          path + REFUSED_SUFFIX + (k == 0 ? std::string() : "_" + std::to_string(k));
      if (name_taken(aside)) continue;
      try {
        move_no_replace(path, aside);
        break;
      } catch (const std::system_error& e) {
        if (e.code() != std::errc::file_exists) throw;
      }
    }
  }
  keep_refused_list_ = false;
  write_file_atomic(path, text);
}

bool QuarantineManager::_save_quarantine() {
  try {
    _write_list();
    return true;
  } catch (const std::exception& e) {
    log_line(TAG, std::string("保存信息失败: ") + e.what());
    return false;
  }
}

bool QuarantineManager::_is_listed(const std::string& copy_path) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& item) {
    const std::optional<std::string> listed = text_member(item, "quarantined_path");
    return listed && *listed == copy_path;
  });
}

void QuarantineManager::_page_call(const char* function, const PageArgs& args) {
  if (!page_) return;
  try {
    page_->call(function, args);
  } catch (...) {
    // A page call that fails changes nothing here.
  }
}

bool QuarantineManager::add_file_copy(const std::string& file_path, const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (!path_exists(file_path)) {
    log_line(TAG, "文件不存在: " + file_path);
    return false;
  }
  Item item = Item::object();
  std::string name;
  // The file leaves its place only once its record is in the list file: the record is saved
  // first, and taken out again when the file could not be moved. A crash in between leaves
  // a record of a file still in place, never a moved file without one.
  bool saved_record = false;
  try {
    name = file_name_of(file_path);
    const std::string stamp = local_time_text("%Y%m%d_%H%M%S");

    require_utf8(file_path, "the file's path");
    require_utf8(reason, "the reason");
    const PathInfo original = path_info(file_path);
    if (original.kind != PathKind::regular) {
      throw std::runtime_error("'" + file_path + "' is not a regular file");
    }

    // n counts the names tried: "{name}.vir" is n = 1, "{name}.vir_{k}" is n = k + 1. A name
    // taken between the test and the move (by another process) is passed over the same way,
    // and so is a name that an item still lists: two items must never share one copy.
    int n = 1;
    std::string copy_path;
    bool moved = false;
    for (;; ++n) {
      copy_path =
          join_path(quarantine_dir_, name + (n == 1 ? ".vir" : ".vir_" + std::to_string(n - 1)));
      if (name_taken(copy_path) || _is_listed(copy_path)) continue;
      require_utf8(copy_path, "the copy's path");
      item["id"] = "q_" + stamp + "_" + std::to_string(n);
      item["name"] = name;
      item["path"] = file_path;
      item["quarantined_path"] = copy_path;
      item["time"] = local_time_text("%Y-%m-%d %H:%M:%S");
      item["size"] = original.size;
      item["reason"] = reason;
      items_.push_back(item);
      try {
        _write_list();
      } catch (...) {
        items_.pop_back();
        throw;
      }
      saved_record = true;
      try {
        // On one file system a rename is the copy and the delete in one durable step;
        // elsewhere (or where the delete would be refused) the file is copied and the delete
        // tried after.
        moved = move_file_if_same_volume(file_path, copy_path);
        if (!moved) copy_file_keeping(file_path, copy_path);
        seal_file(copy_path);  // never executable while it sits here
        break;
      } catch (const std::system_error& e) {
        items_.pop_back();
        if (e.code() != std::errc::file_exists) throw;
      }
    }
    if (!moved) {
      try {
        remove_file(file_path);
      } catch (const std::exception&) {
        // In use, read-only or refused: the file stays where it was and the quarantine goes on.
      }
    }

    // The record now tells the time just after the copy was made and the copy's own size.
    Item& recorded = items_.back();
    const std::string time = local_time_text("%Y-%m-%d %H:%M:%S");
    uint64_t size = original.size;
    try {
      size = file_size(copy_path);
    } catch (const std::exception&) {
      // Gone already: the size it had when it was moved stands.
    }
    if (recorded["time"] != time || recorded["size"] != size) {
      recorded["time"] = time;
      recorded["size"] = size;
      _save_quarantine();  // the file is recorded either way; a failure is only logged
    }
    item = recorded;
  } catch (const std::exception& e) {
    log_line(TAG, std::string("隔离失败: ") + e.what());
    // The file is still in place; a record of it saved before must not outlive this call.
    if (saved_record) _save_quarantine();
    return false;
  }
  try {
    _page_call("addQuarantine", {item});
  } catch (const std::exception&) {
    // Encoding for the page failed: the page misses the row, the store has it.
  }
  log_line(TAG, "已隔离: " + name);
  return true;
}

bool QuarantineManager::restore_file(const std::string& item_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Item& item) { return has_id(item, item_id); });
  if (it == items_.end()) return false;
  return _restore_item(static_cast<size_t>(it - items_.begin()));
}

bool QuarantineManager::_restore_item(size_t index) {
  auto it = items_.begin() + static_cast<std::ptrdiff_t>(index);
  const std::optional<std::string> copy_path = text_member(*it, "quarantined_path");
  if (!copy_path || copy_path->empty() || !name_taken(*copy_path)) return false;
  const std::string name = name_of(*it);
  const std::optional<std::string> item_id = text_member(*it, "id");
  std::string restored_to;
  try {
    if (!_is_own_copy(*copy_path)) {
      throw std::runtime_error("'" + *copy_path + "' lies outside the quarantine folder");
    }
    const std::optional<std::string> path = text_member(*it, "path");
    if (!path || path->empty()) throw std::runtime_error("the item has no path to restore to");
    create_folders(parent_folder(*path));

    // Never replace: the path, then ".restored", then ".restored_1", ".restored_2", ...
    // A name taken between the test and the move is passed over like one taken before.
    constexpr int MAX_TRIES = 100000;
    std::string target;
    std::optional<uint32_t> mode;
    for (int k = 0;; ++k) {
      target = *path;
      if (k == 1) target += ".restored";
      if (k > 1) target += ".restored_" + std::to_string(k - 1);
      if (k >= MAX_TRIES) throw std::runtime_error("no free name to restore '" + *path + "' to");
      if (name_taken(target)) continue;
      try {
        mode = sealed_mode(*copy_path);
        move_no_replace(*copy_path, target);
        unseal_file(target, mode);
        break;
      } catch (const std::system_error& e) {
        if (e.code() != std::errc::file_exists) throw;
      }
    }

    // Dropped from the list file only once the file is back; when the list cannot be saved
    // the file goes back into the quarantine and stays listed.
    const Item kept = std::move(*it);
    items_.erase(it);
    try {
      _write_list();
    } catch (const std::exception& e) {
      items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), kept);
      std::string why = e.what();
      try {
        move_no_replace(target, *copy_path);
        seal_file(*copy_path);
      } catch (const std::exception& back) {
        why += std::string("; the file stays at '") + target + "': " + back.what();
      }
      throw std::runtime_error(why);
    }
    restored_to = target;
  } catch (const std::exception& e) {
    log_line(TAG, std::string("恢复失败: ") + e.what());
    return false;
  }
  // The page says where the file went: its old path, or a ".restored" name beside it.
  if (item_id) {
    const std::string shown =
        utf8_is_valid(restored_to) ? restored_to : utf8_drop_ill_formed(restored_to);
    _page_call("removeQuarantine", {*item_id, nlohmann::ordered_json{{"restored_to", shown}}});
  }
  log_line(TAG, "已恢复: " + name);
  return true;
}

bool QuarantineManager::delete_file(const std::string& item_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Item& item) { return has_id(item, item_id); });
  if (it == items_.end()) return false;
  const size_t index = static_cast<size_t>(it - items_.begin());
  const std::string name = name_of(*it);
  std::optional<std::string> copy_path = text_member(*it, "quarantined_path");
  bool copy_there = false;
  try {
    if (!copy_path) throw std::runtime_error("the item names no quarantined copy");
    copy_there = !copy_path->empty() && name_taken(*copy_path);
    if (copy_there && !_is_own_copy(*copy_path)) {
      throw std::runtime_error("'" + *copy_path + "' lies outside the quarantine folder");
    }
  } catch (const std::exception& e) {
    log_line(TAG, std::string("删除失败: ") + e.what());
    return false;
  }
  const Item kept = std::move(*it);
  items_.erase(it);
  auto put_back = [&] { items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), kept); };
  if (!copy_there) {
    // No copy for the list to disagree with: a failed save is only logged.
    _save_quarantine();
  } else {
    // The record leaves the list file before the copy goes, so that a copy is never left
    // unlisted; a copy that then cannot be deleted is listed again.
    try {
      _write_list();
    } catch (const std::exception& e) {
      put_back();
      log_line(TAG, std::string("删除失败: ") + e.what());
      return false;
    }
    try {
      remove_own_file(*copy_path);
    } catch (const std::exception& e) {
      put_back();
      log_line(TAG, std::string("删除失败: ") + e.what());
      _save_quarantine();
      return false;
    }
  }
  _page_call("removeQuarantine", {item_id});
  log_line(TAG, "已删除: " + name);
  return true;
}

void QuarantineManager::clear_all() {
  std::lock_guard lock(mutex_);
  std::vector<Item> cleared = std::move(items_);
  items_.clear();
  // The empty list is saved before any copy goes. When it cannot be, the store stays as it
  // was, unless no listed copy is left that the old list could still point at.
  auto own_copy = [&](const Item& item) -> std::optional<std::string> {
    std::optional<std::string> copy_path = text_member(item, "quarantined_path");
    if (!copy_path || copy_path->empty() || !name_taken(*copy_path)) return std::nullopt;
    if (!_is_own_copy(*copy_path)) return std::nullopt;  // not ours to delete; the item goes
    return copy_path;
  };
  if (!_save_quarantine() && std::any_of(cleared.begin(), cleared.end(), [&](const Item& item) {
        return own_copy(item).has_value();
      })) {
    items_ = std::move(cleared);
    return;
  }
  for (const Item& item : cleared) {
    const std::optional<std::string> copy_path = own_copy(item);
    if (!copy_path) continue;
    try {
      remove_own_file(*copy_path);
    } catch (const std::exception&) {
      // That copy stays in the folder, no longer listed.
    }
  }
  _page_call("clearQuarantine", {});
  log_line(TAG, "已清空");
}

void QuarantineManager::restore_all() {
  std::lock_guard lock(mutex_);
  // Item by item rather than by id: ids can repeat, and a failed first match must not hide
  // the items after it.
  const std::vector<Item> snapshot = items_;
  for (const Item& wanted : snapshot) {
    auto it = std::find(items_.begin(), items_.end(), wanted);
    if (it != items_.end()) _restore_item(static_cast<size_t>(it - items_.begin()));
  }
}

bool QuarantineManager::_is_own_copy(const std::string& copy_path) const {
  // Either separator ends the folder part: our own copy names hold neither.
  const size_t slash = copy_path.find_last_of("\\/");
  if (slash == std::string::npos) return false;
  const std::string name = copy_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  return copy_path == join_path(quarantine_dir_, name);
}

std::vector<Item> QuarantineManager::get_items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void init_quarantine_manager(Engines& engines, PageChannel* page) {
  init_quarantine_manager(engines, page, QUARANTINE_PATH());
}

void init_quarantine_manager(Engines& engines, PageChannel* page, const std::string& dir) {
  engines.quarantine_manager.publish(std::make_shared<QuarantineManager>(dir, page));
}

}  // namespace qorva
