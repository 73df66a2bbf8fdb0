#pragma once
// The quarantine store: flagged files are copied into one folder under a changed name, deleted
// where they were, and listed in quarantine_info.json beside the copies. Every change rewrites
// the list and is shown to the page.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/page_channel.h"
#include "platform/install_paths.h"
#include "quarantine/list_file.h"

namespace qorva {

struct Engines;

class QuarantineManager {
 public:
  // Creates the folder (with its parents) and loads the list. Throws when the folder cannot be
  // created (no store exists then); logs nothing of its own for that.
  explicit QuarantineManager(std::string quarantine_dir = QUARANTINE_PATH(),
                             PageChannel* page = nullptr);
  QuarantineManager(const QuarantineManager&) = delete;
  QuarantineManager& operator=(const QuarantineManager&) = delete;

  // Copies the file into the folder, deletes the original (a refused delete is no failure),
  // records the item. True when the copy was made and recorded.
  bool add_file_copy(const std::string& file_path, const std::string& reason = "");
  // Moves the first item with this id back to its path (never replacing anything) and drops it.
  bool restore_file(const std::string& item_id);
  // Deletes the first item with this id and its copy.
  bool delete_file(const std::string& item_id);
  // Deletes every copy it can and empties the list.
  void clear_all();
  // Restores every item listed when it begins, in list order.
  void restore_all();

  std::vector<nlohmann::ordered_json> get_items() const;  // a copy taken under the lock
  const std::string& quarantine_dir() const { return quarantine_dir_; }
  // The list file's path.
  std::string info_path() const;

 private:
  void _ensure_dir();
  void _load_quarantine();
  void _save_quarantine();
  bool _restore_item(size_t index);
  // The list file is outside input: only a copy directly inside our folder is moved or deleted.
  bool _is_own_copy(const std::string& copy_path) const;
  void _page_call(const char* function, const PageArgs& args);

  std::string quarantine_dir_;
  PageChannel* page_;
  mutable std::mutex mutex_;  // one operation at a time, list and files together
  std::vector<nlohmann::ordered_json> items_;
};

// Creates the store for QUARANTINE_PATH() (or `dir`) and publishes it in engines. Throws what
// the constructor throws; the slot then stays empty.
void init_quarantine_manager(Engines& engines, PageChannel* page);
void init_quarantine_manager(Engines& engines, PageChannel* page, const std::string& dir);

}  // namespace qorva
