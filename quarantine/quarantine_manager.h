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

  // Moves (or copies) the file into the folder and records the item; the record is in the list
  // file before the file leaves its place, and a file whose record cannot be saved stays
  // where it was. A refused delete of the original is no failure. True when the copy was
  // made and recorded.
  bool add_file_copy(const std::string& file_path, const std::string& reason = "");
  // Moves the first item with this id back to its path (never replacing anything) and drops it;
  // when the list cannot be saved the file goes back into the quarantine and stays listed.
  bool restore_file(const std::string& item_id);
  // Deletes the first item with this id and its copy; the copy stays, listed, when the list
  // cannot be saved.
  bool delete_file(const std::string& item_id);
  // Empties the list, then deletes every copy it can; nothing changes when the empty list
  // cannot be saved while copies are still listed.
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
  // Rewrites the list file from items_; throws when it cannot (items_ stays as it is).
  void _write_list();
  // _write_list with its failure logged; false then.
  bool _save_quarantine();
  bool _restore_item(size_t index);
  // Some item names this copy (whether or not the copy exists).
  bool _is_listed(const std::string& copy_path) const;
  // The list file is outside input: only a copy directly inside our folder is moved or deleted.
  bool _is_own_copy(const std::string& copy_path) const;
  void _page_call(const char* function, const PageArgs& args);

  std::string quarantine_dir_;
  PageChannel* page_;
  mutable std::mutex mutex_;  // one operation at a time, list and files together
  std::vector<nlohmann::ordered_json> items_;
  // The list file was refused for its size: the first save renames it (REFUSED_SUFFIX).
  bool keep_refused_list_ = false;
  static constexpr const char* REFUSED_SUFFIX = ".refused";
};

// Creates the store for QUARANTINE_PATH() (or `dir`) and publishes it in engines. Throws what
// the constructor throws; the slot then stays empty.
void init_quarantine_manager(Engines& engines, PageChannel* page);
void init_quarantine_manager(Engines& engines, PageChannel* page, const std::string& dir);

}  // namespace qorva
