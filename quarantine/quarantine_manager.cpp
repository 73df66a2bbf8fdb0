#include "quarantine/quarantine_manager.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/engines.h"
#include "common/json_file.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "platform/file_ops.h"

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
  create_folders(quarantine_dir_);
}

void QuarantineManager::_load_quarantine() {
  const std::string path = info_path();
  if (!path_exists(path)) {
    log_line(TAG, "无隔离文件");
    return;
  }
  try {
    items_ = parse_quarantine_list(read_text_file(path));
    log_line(TAG, "加载了 " + std::to_string(items_.size()) + " 个隔离文件");
  } catch (const std::exception& e) {
    items_.clear();
    log_line(TAG, std::string("加载信息失败: ") + e.what());
  }
}

void QuarantineManager::_save_quarantine() {
  try {
    write_file_atomic(info_path(), quarantine_list_text(items_));
  } catch (const std::exception& e) {
    log_line(TAG, std::string("保存信息失败: ") + e.what());
  }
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
  try {
    name = file_name_of(file_path);
    const std::string stamp = local_time_text("%Y%m%d_%H%M%S");

    require_utf8(file_path, "the file's path");
    require_utf8(reason, "the reason");

    // n counts the names tried: "{name}.vir" is n = 1, "{name}.vir_{k}" is n = k + 1. A name
    // taken between the test and the copy (by another process) is passed over the same way.
    int n = 1;
    std::string copy_path;
    bool moved = false;
    for (;; ++n) {
      copy_path =
          join_path(quarantine_dir_, name + (n == 1 ? ".vir" : ".vir_" + std::to_string(n - 1)));
      if (name_taken(copy_path)) continue;
      require_utf8(copy_path, "the copy's path");
      try {
        // On one file system a rename is the copy and the delete in one durable step; elsewhere
        // (or where the delete would be refused) the file is copied and the delete tried after.
        moved = move_file_if_same_volume(file_path, copy_path);
        if (!moved) copy_file_keeping(file_path, copy_path);
        break;
      } catch (const std::system_error& e) {
        if (e.code() != std::errc::file_exists) throw;
      }
    }
    const std::string time = local_time_text("%Y-%m-%d %H:%M:%S");
    const uint64_t size = file_size(copy_path);

    if (!moved) {
      try {
        remove_file(file_path);
      } catch (const std::exception&) {
        // In use, read-only or refused: the file stays where it was and the quarantine goes on.
      }
    }

    item["id"] = "q_" + stamp + "_" + std::to_string(n);
    item["name"] = name;
    item["path"] = file_path;
    item["quarantined_path"] = copy_path;
    item["time"] = time;
    item["size"] = size;
    item["reason"] = reason;
    items_.push_back(item);
  } catch (const std::exception& e) {
    log_line(TAG, std::string("隔离失败: ") + e.what());
    return false;
  }
  _save_quarantine();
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
    for (int k = 0;; ++k) {
      std::string target = *path;
      if (k == 1) target += ".restored";
      if (k > 1) target += ".restored_" + std::to_string(k - 1);
      if (k >= MAX_TRIES) throw std::runtime_error("no free name to restore '" + *path + "' to");
      if (name_taken(target)) continue;
      try {
        move_no_replace(*copy_path, target);
        break;
      } catch (const std::system_error& e) {
        if (e.code() != std::errc::file_exists) throw;
      }
    }

    items_.erase(it);
    _save_quarantine();
  } catch (const std::exception& e) {
    log_line(TAG, std::string("恢复失败: ") + e.what());
    return false;
  }
  if (item_id) _page_call("removeQuarantine", {*item_id});
  log_line(TAG, "已恢复: " + name);
  return true;
}

bool QuarantineManager::delete_file(const std::string& item_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Item& item) { return has_id(item, item_id); });
  if (it == items_.end()) return false;
  const std::string name = name_of(*it);
  try {
    const std::optional<std::string> copy_path = text_member(*it, "quarantined_path");
    if (!copy_path) throw std::runtime_error("the item names no quarantined copy");
    if (!copy_path->empty() && name_taken(*copy_path)) {
      if (!_is_own_copy(*copy_path)) {
        throw std::runtime_error("'" + *copy_path + "' lies outside the quarantine folder");
      }
      remove_file(*copy_path);
    }
  } catch (const std::exception& e) {
    log_line(TAG, std::string("删除失败: ") + e.what());
    return false;
  }
  items_.erase(it);
  _save_quarantine();
  _page_call("removeQuarantine", {item_id});
  log_line(TAG, "已删除: " + name);
  return true;
}

void QuarantineManager::clear_all() {
  std::lock_guard lock(mutex_);
  for (const Item& item : items_) {
    const std::optional<std::string> copy_path = text_member(item, "quarantined_path");
    if (!copy_path || copy_path->empty() || !name_taken(*copy_path)) continue;
    if (!_is_own_copy(*copy_path)) continue;  // not ours to delete; the item goes all the same
    try {
      remove_file(*copy_path);
    } catch (const std::exception&) {
      // That copy stays in the folder, no longer listed.
    }
  }
  items_.clear();
  _save_quarantine();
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
  const size_t slash = copy_path.rfind('/');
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
