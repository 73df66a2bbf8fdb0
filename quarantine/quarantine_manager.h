#pragma once
// The quarantine store: flagged files are moved into one folder under a changed name and listed
// in quarantine_info.json beside the copies. Every change rewrites the list and is shown to the
// page. The store acts on the file that was checked, never on whatever stands at its name now,
// and several stores (two consoles, a console and a tool) may share one folder.
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/page_channel.h"
#include "common/published.h"
#include "platform/digest.h"
#include "platform/file_identity.h"
#include "platform/install_paths.h"
#include "platform/result.h"
#include "quarantine/list_file.h"

namespace qorva {

class HeldFolder;

// One file to quarantine: its path, the threat label, and what the check read of it (absent
// when the check read nothing; the store then acts on what it opens itself).
struct QuarantineRequest {
  std::string file_path;
  std::string reason;
  std::optional<CheckedFile> checked;
};

// What one operation did, for whoever asked (the page's answer to its command): done or not,
// the item it made or acted on, where a restored file went, and why it was not done. Its
// truth is `ok`.
struct StoreOutcome {
  bool ok = false;
  // Why not: "not_found" (no item with that id), "missing" (nothing at the path to
  // quarantine), "no_copy" (the item's copy is gone), "changed" (not the file that was
  // checked), "failed" (what failed is in `error`).
  std::string reason;
  std::string error;            // the failure as the store's log line tells it
  nlohmann::ordered_json item;  // the item made, restored, deleted or left; null when none
  std::string restored_to;      // a restore: the path the file went to, as it is shown
  explicit operator bool() const { return ok; }
};

// What clear_all did: the list is empty, or it stayed as it was (the empty list could not be
// saved while copies were still listed).
struct ClearOutcome {
  bool ok = false;
  size_t cleared = 0;      // items taken off the list
  size_t copies_kept = 0;  // their copies that could not be deleted: in the folder, unlisted
  std::string error;
  explicit operator bool() const { return ok; }
};

class QuarantineManager {
 public:
  // Creates the folder (with its parents) and loads the list. Throws when the folder cannot be
  // created (no store exists then); logs nothing of its own for that.
  explicit QuarantineManager(std::string quarantine_dir = quarantine_path(),
                             PageChannel* page = nullptr);
  QuarantineManager(const QuarantineManager&) = delete;
  QuarantineManager& operator=(const QuarantineManager&) = delete;

  // Moves the file into the folder and records the item. The file is opened without following
  // a link and, when `checked` is given, must be the file the check read (same file, size and
  // last write; for a copy, the same digest). The record is in the list file before the file
  // leaves its place; the quarantine counts only once the original is gone, else the copy and
  // the record go again. Done (with the new item) when the file was quarantined.
  StoreOutcome add_file_copy(const std::string& file_path, const std::string& reason = "",
                             const std::optional<CheckedFile>& checked = std::nullopt);
  // Quarantines many files as add_file_copy does each, saving the list twice per chunk of
  // BATCH_CHUNK files (their records before any of them moves, their final state after)
  // instead of twice per file. One outcome per request, in order.
  std::vector<StoreOutcome> add_file_copies(const std::vector<QuarantineRequest>& requests);
  // Moves the first item with this id back to its path (never replacing anything, never
  // through a link another user made) and drops it; when the list cannot be saved the file
  // goes back into the quarantine and stays listed. Done with where the file went.
  StoreOutcome restore_file(const std::string& item_id);
  // Deletes the first item with this id and its copy; the copy stays, listed, when the list
  // cannot be saved.
  StoreOutcome delete_file(const std::string& item_id);
  // Empties the list, then deletes every copy it can; nothing changes when the empty list
  // cannot be saved while copies are still listed.
  ClearOutcome clear_all();
  // Restores every item listed when it begins, in list order; one outcome per item.
  std::vector<StoreOutcome> restore_all();

  // The SHA-256 of the item's quarantined copy (the file as it was taken), for an "Allow" of a
  // quarantined file; absent when no item has that id or its copy cannot be read (only a copy
  // inside the folder is read).
  std::optional<Sha256Digest> copy_digest(const std::string& item_id) const;

  // What the list file holds (read again when another store changed it), as a copy.
  std::vector<nlohmann::ordered_json> get_items() const;
  const std::string& quarantine_dir() const { return quarantine_dir_; }
  // The list file's path.
  std::string info_path() const;

  // How many files one save of a batch covers: each holds a few handles until it has moved.
  static constexpr size_t BATCH_CHUNK = 128;

 private:
  struct Pending;
  class ListGuard;

  Result<> _ensure_dir();
  void _load_quarantine();
  // Reads the list again when the file is not the one this store last read or wrote. With
  // `locked` (the list's lock held) mended ids are saved at once.
  void _refresh(bool locked) const;
  // Reads the list file into items_; logs a failure (and, when `initial`, the count).
  void _read_list(bool initial, bool locked) const;
  // Gives every item whose id an earlier item has an id of its own; true when any changed.
  bool _mend_ids() const;
  // Rewrites the list file from items_; items_ stays as it is when it cannot.
  Result<> _write_list() const;
  // _write_list with its failure logged; false then.
  bool _save_quarantine() const;
  // Quarantines one chunk; requests whose copy name was taken meanwhile go to `retry`.
  void _add_chunk(const std::vector<QuarantineRequest>& requests, const std::vector<size_t>& chunk,
                  std::vector<StoreOutcome>& results, std::vector<size_t>& retry);
  StoreOutcome _restore_item(size_t index);
  // Some item names this copy (whether or not the copy exists).
  bool _is_listed(const std::string& copy_path) const;
  // The list file is outside input: only a copy directly inside our folder is moved or deleted.
  bool _is_own_copy(const std::string& copy_path) const;
  void _page_call(PageFunction function, const PageArgs& args);
  // Tells the channel what was done to an item, for the user's history.
  void _note(std::string_view action, const nlohmann::ordered_json& item,
             const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

  std::string quarantine_dir_;
  PageChannel* page_;
  // One operation at a time, list and files together; the list's lock file does the same
  // between processes.
  mutable std::mutex mutex_;
  // The list as this store last read or wrote it; mended and re-read in const get_items().
  mutable std::vector<nlohmann::ordered_json> items_;
  // The list file this store last read or wrote: another one there means another store wrote.
  mutable std::optional<FileIdentity> list_identity_;
  // The list file was refused for its size: the first save renames it (REFUSED_SUFFIX).
  mutable bool keep_refused_list_ = false;
  static constexpr const char* REFUSED_SUFFIX = ".refused";
};

// The console's store: its owner creates it once (after the window opens) and hands this
// holder to whoever acts on quarantined files; it is absent until then.
using QuarantineHolder = Published<QuarantineManager>;

// Creates the store for quarantine_path() (or `dir`) and publishes it in the holder. Throws what
// the constructor throws; the holder then stays empty.
void init_quarantine_manager(QuarantineHolder& store, PageChannel* page);
void init_quarantine_manager(QuarantineHolder& store, PageChannel* page, const std::string& dir);

}  // namespace qorva
