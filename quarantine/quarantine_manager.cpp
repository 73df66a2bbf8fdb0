#include "quarantine/quarantine_manager.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/digest.h"
#include "platform/file_chunks.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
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

// A path the list's text cannot hold as it is (bytes that are not UTF-8, controls, names that
// would show as another) is written in its shown form, and its exact bytes go beside it in a
// member of its own, as hexadecimal, which readers that do not know it pass over.
constexpr const char* PATH_BYTES = "path_bytes";
constexpr const char* COPY_BYTES = "quarantined_path_bytes";

std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// The path an item names, byte for byte.
std::optional<std::string> exact_member(const Item& item, const char* key, const char* bytes_key) {
  if (const std::optional<std::string> hex = text_member(item, bytes_key)) {
    if (std::optional<std::string> bytes = bytes_of_hex(*hex)) return bytes;
  }
  return text_member(item, key);
}

std::optional<std::string> exact_path(const Item& item) {
  return exact_member(item, "path", PATH_BYTES);
}

std::optional<std::string> exact_copy_path(const Item& item) {
  return exact_member(item, "quarantined_path", COPY_BYTES);
}

std::string hex_of(const std::string& bytes) {
  return hex_upper(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

Item make_item(const std::string& id, const std::string& file_path, const std::string& copy_path,
               uint64_t size, const std::string& reason) {
  Item item = Item::object();
  item["id"] = id;
  item["name"] = shown_text(file_name_of(file_path));
  item["path"] = shown_text(file_path);
  item["quarantined_path"] = shown_text(copy_path);
  item["time"] = local_time_text("%Y-%m-%d %H:%M:%S");
  item["size"] = size;
  item["reason"] = reason;
  if (item["path"] != file_path) item[PATH_BYTES] = hex_of(file_path);
  if (item["quarantined_path"] != copy_path) item[COPY_BYTES] = hex_of(copy_path);
  return item;
}

// The copy's own name is ours: made from the shown form where the name has no faithful text,
// with the shown form's escapes kept clear of any system's separator, short enough for its
// ".vir_{k}" (a file system takes 255 bytes a name; a shown byte takes four), and never a
// device's name, so that its path in the list names the copy for every reader.
constexpr size_t MAX_COPY_BASE = 200;

std::string copy_base(const std::string& name) {
  std::string base = shown_text(name);
  if (base != name) std::replace(base.begin(), base.end(), '\\', '_');
  if (base.size() > MAX_COPY_BASE) {
    size_t cut = MAX_COPY_BASE;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return plain_file_name(base);
}

// An id as "{prefix}{n}" with n its trailing number; other forms count as "{id}_" and 1.
std::pair<std::string, uint64_t> id_parts(const std::string& id) {
  const size_t cut = id.rfind('_');
  if (cut != std::string::npos && cut + 1 < id.size() && id.size() - cut <= 10 &&
      id.find_first_not_of("0123456789", cut + 1) == std::string::npos) {
    return {id.substr(0, cut + 1), std::stoull(id.substr(cut + 1))};
  }
  return {id + "_", 1};
}

std::string changed_since_checked(const std::string& path, const std::string& why) {
  return "'" + shown_text(path) + "' changed since it was checked (" + why + ")";
}

StoreOutcome not_done(const char* reason, std::string error = {}, Item item = nullptr) {
  StoreOutcome out;
  out.reason = reason;
  out.error = std::move(error);
  out.item = std::move(item);
  return out;
}

// The identity of the regular file at `path`; absent when none can be opened there.
std::optional<FileIdentity> identity_of_file(const std::string& path) {
  const Result<RegularFile> file = RegularFile::open(path);
  if (!file.ok()) return std::nullopt;
  return file->identity();
}

}  // namespace

// One store operation: the store's own lock, the list's lock file (when it can be had: a
// folder that is gone or not writable leaves the store alone with its list), and the list
// read again when another store changed it.
class QuarantineManager::ListGuard {
 public:
  explicit ListGuard(const QuarantineManager& store)
      : lock_(store.mutex_),
        file_lock_(FileLock::acquire(join_path(store.quarantine_dir_, QUARANTINE_LOCK_NAME))
                       .value_if_ok()) {
    store._refresh(file_lock_.has_value());
  }

 private:
  std::lock_guard<std::mutex> lock_;
  std::optional<FileLock> file_lock_;
};

struct QuarantineManager::Pending {
  size_t request;
  HeldFile file;
  std::string copy_name;
  size_t item;  // its index in items_
  bool moved = false;
};

QuarantineManager::QuarantineManager(std::string quarantine_dir, PageChannel* page)
    : quarantine_dir_(std::move(quarantine_dir)), page_(page) {
  // No store without its folder: the one failure a store's making reports, to its maker.
  if (Result<> made = _ensure_dir(); !made.ok()) throw std::runtime_error(made.error().message());
  _load_quarantine();
}

std::string QuarantineManager::info_path() const {
  return join_path(quarantine_dir_, QUARANTINE_INFO_NAME);
}

Result<> QuarantineManager::_ensure_dir() {
  // A folder made here is the owner's alone: the captured files are no one else's to read.
  // One that exists already keeps the modes its owner gave it.
  const bool made = !path_exists(quarantine_dir_);
  if (Result<> created = create_folders(quarantine_dir_); !created.ok()) return created;
  if (made) make_private_folder(quarantine_dir_);
  return {};
}

void QuarantineManager::_load_quarantine() {
  std::lock_guard lock(mutex_);
  const std::optional<FileLock> file_lock =
      FileLock::acquire(join_path(quarantine_dir_, QUARANTINE_LOCK_NAME)).value_if_ok();
  // A store killed while it wrote left its temporary behind; under the lock none is in use.
  if (file_lock) remove_stale_temporaries(info_path());
  if (!name_taken(info_path())) {
    log_line(TAG, "无隔离文件");
    return;
  }
  _read_list(true, file_lock.has_value());
}

void QuarantineManager::_refresh(bool locked) const {
  const std::string path = info_path();
  // Unreadable now: what this store holds stands until it can be read; a list that went
  // (removed by hand, its folder gone) leaves the store with what it holds.
  const std::optional<FileIdentity> now = name_taken(path) ? identity_of_file(path) : std::nullopt;
  if (!now || now == list_identity_) return;
  _read_list(false, locked);
}

void QuarantineManager::_read_list(bool initial, bool locked) const {
  const std::string path = info_path();
  FileIdentity read{};
  Result<std::vector<Item>> list = read_quarantine_list(path, &read);
  if (list.ok()) {
    items_ = std::move(*list);
    list_identity_ = read;
    keep_refused_list_ = false;
    const bool mended = _mend_ids();
    if (initial) log_line(TAG, "加载了 " + std::to_string(items_.size()) + " 个隔离文件");
    // The file says what the store holds: ids mended are written back while the lock is held
    // (else with the next change).
    if (mended && locked) _save_quarantine();
  } else if (is_too_large(list.error())) {
    // Its records are real: the first save keeps the file under another name.
    items_.clear();
    keep_refused_list_ = true;
    list_identity_ = identity_of_file(path);
    log_line(TAG, "加载信息失败: " + list.error().message() + ", 保存时原文件改名保留为 " +
                      QUARANTINE_INFO_NAME + REFUSED_SUFFIX);
  } else {
    // At the start the store is empty; later the list it holds stands and the next change
    // overwrites what could not be read.
    if (initial) items_.clear();
    list_identity_ = read;
    log_line(TAG, "加载信息失败: " + list.error().message());
  }
}

bool QuarantineManager::_mend_ids() const {
  std::unordered_set<std::string> all, seen;
  for (const Item& item : items_) {
    if (auto id = text_member(item, "id")) all.insert(*id);
  }
  std::unordered_map<std::string, uint64_t> next;  // per prefix, the next number to try
  bool mended = false;
  for (Item& item : items_) {
    const std::optional<std::string> id = text_member(item, "id");
    if (!id || seen.insert(*id).second) continue;
    // A list written before ids were unique: the later item gets one of its own, saved with
    // the next write.
    auto [prefix, n] = id_parts(*id);
    uint64_t& k = next.try_emplace(prefix, n + 1).first->second;
    k = std::max(k, n + 1);
    std::string fresh;
    do {
      fresh = prefix + std::to_string(k++);
    } while (all.count(fresh));
    all.insert(fresh);
    seen.insert(fresh);
    item["id"] = fresh;
    mended = true;
  }
  return mended;
}

Result<> QuarantineManager::_write_list() const {
  const Result<std::string> text = quarantine_list_text_within_limits(items_);
  if (!text.ok()) return text.error();
  const std::string path = info_path();
  if (keep_refused_list_ && name_taken(path)) {
    for (int k = 0;; ++k) {
      const std::string aside =
          path + REFUSED_SUFFIX + (k == 0 ? std::string() : "_" + std::to_string(k));
      if (name_taken(aside)) continue;
      const Result<> moved = move_no_replace(path, aside);
      if (moved.ok()) break;
      if (!moved.error().is(std::errc::file_exists)) return moved;
    }
  }
  keep_refused_list_ = false;
  if (Result<> written = write_file_atomic(path, *text); !written.ok()) return written;
  list_identity_ = identity_of_file(path);
  return {};
}

bool QuarantineManager::_save_quarantine() const {
  const Result<> written = _write_list();
  if (!written.ok()) log_line(TAG, "保存信息失败: " + written.error().message());
  return written.ok();
}

bool QuarantineManager::_is_listed(const std::string& copy_path) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& item) {
    const std::optional<std::string> listed = exact_copy_path(item);
    return listed && *listed == copy_path;
  });
}

void QuarantineManager::_page_call(PageFunction function, const PageArgs& args) {
  if (!page_) return;
  // A page call that fails changes nothing here; nor does a channel that breaks its word and
  // throws.
  try {
    page_->call(function, args);
  } catch (const std::exception&) {
  }
}

void QuarantineManager::_note(std::string_view action, const nlohmann::ordered_json& item,
                              const nlohmann::ordered_json& extra) {
  if (!page_) return;
  try {
    page_->note(action, item, extra);
  } catch (const std::exception&) {
  }
}

StoreOutcome QuarantineManager::add_file_copy(const std::string& file_path,
                                              const std::string& reason,
                                              const std::optional<CheckedFile>& checked) {
  return add_file_copies({QuarantineRequest{file_path, reason, checked}})[0];
}

std::vector<StoreOutcome> QuarantineManager::add_file_copies(
    const std::vector<QuarantineRequest>& requests) {
  std::vector<StoreOutcome> results(requests.size());
  ListGuard guard(*this);
  std::vector<size_t> queue(requests.size());
  std::iota(queue.begin(), queue.end(), size_t{0});
  // A copy name taken by someone else between the look and the move sends its file round
  // again, with the names free then.
  constexpr int MAX_ROUNDS = 100;
  for (int round = 0; !queue.empty(); ++round) {
    if (round == MAX_ROUNDS) {
      for (size_t r : queue) {
        const std::string why = "no free name for " + shown_text(requests[r].file_path);
        log_line(TAG, "隔离失败: " + why);
        results[r] = not_done("failed", why);
      }
      break;
    }
    std::vector<size_t> retry;
    for (size_t start = 0; start < queue.size(); start += BATCH_CHUNK) {
      const size_t end = std::min(queue.size(), start + BATCH_CHUNK);
      const std::vector<size_t> chunk(queue.begin() + static_cast<std::ptrdiff_t>(start),
                                      queue.begin() + static_cast<std::ptrdiff_t>(end));
      _add_chunk(requests, chunk, results, retry);
    }
    queue = std::move(retry);
  }
  return results;
}

void QuarantineManager::_add_chunk(const std::vector<QuarantineRequest>& requests,
                                   const std::vector<size_t>& chunk,
                                   std::vector<StoreOutcome>& results, std::vector<size_t>& retry) {
  const std::string stamp = local_time_text("%Y%m%d_%H%M%S");
  std::unordered_set<std::string> ids, copies;
  for (const Item& item : items_) {
    if (auto id = text_member(item, "id")) ids.insert(*id);
    if (auto copy = exact_copy_path(item)) copies.insert(*copy);
  }
  std::optional<HeldFolder> folder;
  std::vector<Pending> pending;

  // Each file is opened and compared with what was checked; its record is made while it is
  // held.
  for (const size_t r : chunk) {
    const QuarantineRequest& request = requests[r];
    const std::string& path = request.file_path;
    if (!utf8_is_valid(request.reason)) {
      const std::string why = "the reason is not valid UTF-8";
      log_line(TAG, "隔离失败: " + why);
      results[r] = not_done("failed", why);
      continue;
    }
    Result<HeldFile> file = HeldFile::open(path);
    if (!file.ok()) {
      const Error& e = file.error();
      // A link or something else than a file where the checked file was: it changed.
      const bool other_kind =
          e.is(std::errc::too_many_symbolic_link_levels) || e.is(std::errc::invalid_argument);
      if (e.is(std::errc::no_such_file_or_directory)) {
        log_line(TAG, "文件不存在: " + shown_text(path));
        results[r] = not_done("missing");
      } else if (request.checked && other_kind) {
        const std::string why = changed_since_checked(path, e.message());
        log_line(TAG, "隔离失败: " + why);
        results[r] = not_done("changed", why);
      } else {
        log_line(TAG, "隔离失败: " + e.message());
        results[r] = not_done("failed", e.message());
      }
      continue;
    }
    if (request.checked && !same_content(file->identity(), request.checked->identity)) {
      const std::string why =
          changed_since_checked(path, "another file or other content stands there");
      log_line(TAG, "隔离失败: " + why);
      results[r] = not_done("changed", why);
      continue;
    }
    if (!folder) {
      Result<HeldFolder> opened = HeldFolder::open(quarantine_dir_);
      if (!opened.ok()) {
        log_line(TAG, "隔离失败: " + opened.error().message());
        results[r] = not_done("failed", opened.error().message());
        continue;
      }
      folder.emplace(std::move(*opened));
    }

    // n counts the names tried: "{name}.vir" is n = 1, "{name}.vir_{k}" is n = k + 1; a name
    // that an item still lists is passed over too, so two items never share one copy. The id
    // takes n, raised further while another item has that id.
    const std::string base = copy_base(file_name_of(path));
    int n = 1;
    std::string copy_name, copy_path;
    for (;; ++n) {
      copy_name = base + (n == 1 ? ".vir" : ".vir_" + std::to_string(n - 1));
      copy_path = join_path(quarantine_dir_, copy_name);
      if (!folder->has(copy_name) && !copies.count(copy_path)) break;
    }
    std::string id;
    for (int k = n;; ++k) {
      id = "q_" + stamp + "_" + std::to_string(k);
      if (!ids.count(id)) break;
    }
    ids.insert(id);
    copies.insert(copy_path);
    items_.push_back(make_item(id, path, copy_path, file->identity().size, request.reason));
    pending.push_back(Pending{r, std::move(*file), copy_name, items_.size() - 1});
  }
  if (pending.empty()) return;

  // The records are in the list file before any file leaves its place. A crash after this
  // leaves records of files still in place, never a moved file without one.
  if (Result<> written = _write_list(); !written.ok()) {
    items_.resize(items_.size() - pending.size());
    for (const Pending& p : pending) {
      log_line(TAG, "隔离失败: " + written.error().message());
      results[p.request] = not_done("failed", written.error().message());
    }
    return;
  }

  std::vector<const HeldFile*> moved;
  for (Pending& p : pending) {
    const QuarantineRequest& request = requests[p.request];
    const Sha256Digest* expected = request.checked ? &request.checked->sha256 : nullptr;
    const Result<MoveRoad> road = p.file.quarantine_into(*folder, p.copy_name, expected, false);
    if (road.ok()) {
      p.moved = true;
      moved.push_back(&p.file);
      continue;
    }
    const Error& e = road.error();
    if (e.is(std::errc::file_exists)) {
      retry.push_back(p.request);
    } else if (e.code() == FileFault::changed) {
      const std::string why =
          request.checked ? changed_since_checked(request.file_path, e.message()) : e.message();
      log_line(TAG, "隔离失败: " + why);
      results[p.request] = not_done("changed", why);
    } else {
      log_line(TAG, "隔离失败: " + e.message());
      results[p.request] = not_done("failed", e.message());
    }
  }
  // The moves stand; a flush that fails is made up for by the next flush of those folders.
  (void)flush_moves(moved);

  // The records now tell the time just after the files moved and the copies' own sizes;
  // records of files that stayed go.
  const std::string time = local_time_text("%Y-%m-%d %H:%M:%S");
  std::vector<std::pair<size_t, Item>> done;
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    const auto at = items_.begin() + static_cast<std::ptrdiff_t>(it->item);
    if (!it->moved) {
      items_.erase(at);
      continue;
    }
    (*at)["time"] = time;
    (*at)["size"] = it->file.identity().size;
    done.emplace_back(it->request, *at);
  }
  _save_quarantine();  // the files are recorded either way; a failure is only logged
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    results[it->first].ok = true;
    results[it->first].item = it->second;
    _page_call(PageFunction::add_quarantine, {it->second});
    _note("quarantined", it->second);
    log_line(TAG, "已隔离: " + name_of(it->second));
  }
}

std::optional<Sha256Digest> QuarantineManager::copy_digest(const std::string& item_id) const {
  ListGuard guard(*this);
  const auto it = std::find_if(items_.begin(), items_.end(),
                               [&](const Item& item) { return has_id(item, item_id); });
  if (it == items_.end()) return std::nullopt;
  const std::optional<std::string> copy_path = exact_copy_path(*it);
  if (!copy_path || !_is_own_copy(*copy_path)) return std::nullopt;
  return sha256_file(*copy_path);
}

StoreOutcome QuarantineManager::restore_file(const std::string& item_id) {
  ListGuard guard(*this);
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Item& item) { return has_id(item, item_id); });
  if (it == items_.end()) return not_done("not_found");
  return _restore_item(static_cast<size_t>(it - items_.begin()));
}

StoreOutcome QuarantineManager::_restore_item(size_t index) {
  auto it = items_.begin() + static_cast<std::ptrdiff_t>(index);
  const Item listed = *it;
  const std::optional<std::string> copy_path = exact_copy_path(*it);
  if (!copy_path || copy_path->empty()) return not_done("no_copy", {}, listed);
  const std::string name = name_of(*it);
  const std::optional<std::string> item_id = text_member(*it, "id");
  auto failed = [&](const std::string& why) {
    log_line(TAG, "恢复失败: " + why);
    return not_done("failed", why, listed);
  };
  if (!_is_own_copy(*copy_path)) {
    if (!name_taken(*copy_path)) return not_done("no_copy", {}, listed);
    return failed("'" + shown_text(*copy_path) + "' lies outside the quarantine folder");
  }
  const std::string copy_name = copy_path->substr(join_path(quarantine_dir_, "").size());
  // No folder, no copy.
  if (!name_taken(quarantine_dir_)) return not_done("no_copy", {}, listed);
  const Result<HeldFolder> folder = HeldFolder::open(quarantine_dir_);
  if (!folder.ok()) return failed(folder.error().message());
  if (!folder->has(copy_name)) return not_done("no_copy", {}, listed);
  const std::optional<std::string> path = exact_path(*it);
  if (!path || path->empty()) return failed("the item has no path to restore to");
  Result<HeldFile> copy = HeldFile::open_in(*folder, copy_name);
  if (!copy.ok()) return failed(copy.error().message());
  std::string base;
  const Result<HeldFolder> parent = HeldFolder::reach_parent(*path, true, &base);
  if (!parent.ok()) return failed(parent.error().message());

  // Never replace: the path, then ".restored", then ".restored_1", ".restored_2", ...
  // A name taken between the look and the move is passed over like one taken before.
  constexpr int MAX_TRIES = 100000;
  std::string suffix;
  for (int k = 0;; ++k) {
    suffix = k == 0 ? "" : k == 1 ? ".restored" : ".restored_" + std::to_string(k - 1);
    if (k >= MAX_TRIES) return failed("no free name to restore '" + shown_text(*path) + "' to");
    if (parent->has(base + suffix)) continue;
    const Result<MoveRoad> moved = copy->restore_into(*parent, base + suffix);
    if (moved.ok()) break;
    if (!moved.error().is(std::errc::file_exists)) return failed(moved.error().message());
  }
  const std::string target = *path + suffix;

  // Dropped from the list file only once the file is back; when the list cannot be saved
  // the file goes back into the quarantine and stays listed.
  const Item kept = std::move(*it);
  items_.erase(it);
  if (Result<> written = _write_list(); !written.ok()) {
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), kept);
    std::string why = written.error().message();
    if (const Result<MoveRoad> back = copy->quarantine_into(*folder, copy_name); !back.ok()) {
      why += "; the file stays at '" + shown_text(target) + "': " + back.error().message();
    }
    return failed(why);
  }
  // Where the file went: its old path, or a ".restored" name beside it. The restore's answer
  // says so; the page call says it too, for every page that shows the list.
  StoreOutcome done;
  done.ok = true;
  done.item = listed;
  done.restored_to = shown_text(target);
  if (item_id) {
    _page_call(PageFunction::remove_quarantine,
               {*item_id, nlohmann::ordered_json{{"restored_to", done.restored_to}}});
  }
  _note("restored", done.item, {{"restored_to", done.restored_to}});
  log_line(TAG, "已恢复: " + name);
  return done;
}

StoreOutcome QuarantineManager::delete_file(const std::string& item_id) {
  ListGuard guard(*this);
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Item& item) { return has_id(item, item_id); });
  if (it == items_.end()) return not_done("not_found");
  const size_t index = static_cast<size_t>(it - items_.begin());
  const std::string name = name_of(*it);
  const std::optional<std::string> copy_path = exact_copy_path(*it);
  auto failed = [](const std::string& why, const Item& item) {
    log_line(TAG, "删除失败: " + why);
    return not_done("failed", why, item);
  };
  std::optional<HeldFolder> folder;
  std::string copy_name;
  if (!copy_path) return failed("the item names no quarantined copy", *it);
  if (!copy_path->empty() && _is_own_copy(*copy_path)) {
    copy_name = copy_path->substr(join_path(quarantine_dir_, "").size());
    // No folder, no copy.
    folder = HeldFolder::open(quarantine_dir_).value_if_ok();
    if (folder && !folder->has(copy_name)) folder.reset();
  } else if (!copy_path->empty() && name_taken(*copy_path)) {
    return failed("'" + shown_text(*copy_path) + "' lies outside the quarantine folder", *it);
  }
  const Item kept = std::move(*it);
  items_.erase(it);
  auto put_back = [&] { items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), kept); };
  if (!folder) {
    // No copy for the list to disagree with: a failed save is only logged.
    _save_quarantine();
  } else {
    // The record leaves the list file before the copy goes, so that a copy is never left
    // unlisted; a copy that then cannot be deleted is listed again.
    if (Result<> written = _write_list(); !written.ok()) {
      put_back();
      return failed(written.error().message(), kept);
    }
    if (Result<> removed = folder->remove(copy_name); !removed.ok()) {
      put_back();
      StoreOutcome outcome = failed(removed.error().message(), kept);
      _save_quarantine();
      return outcome;
    }
  }
  _page_call(PageFunction::remove_quarantine, {item_id});
  _note("deleted", kept);
  log_line(TAG, "已删除: " + name);
  StoreOutcome done;
  done.ok = true;
  done.item = kept;
  return done;
}

ClearOutcome QuarantineManager::clear_all() {
  ListGuard guard(*this);
  std::vector<Item> cleared = std::move(items_);
  items_.clear();
  // No folder: no copy is left to delete.
  const std::optional<HeldFolder> folder = HeldFolder::open(quarantine_dir_).value_if_ok();
  // The empty list is saved before any copy goes. When it cannot be, the store stays as it
  // was, unless no listed copy is left that the old list could still point at.
  auto own_copy = [&](const Item& item) -> std::optional<std::string> {
    const std::optional<std::string> copy_path = exact_copy_path(item);
    if (!folder || !copy_path || copy_path->empty() || !_is_own_copy(*copy_path)) {
      return std::nullopt;  // not ours to delete; the item goes
    }
    std::string copy_name = copy_path->substr(join_path(quarantine_dir_, "").size());
    if (!folder->has(copy_name)) return std::nullopt;
    return copy_name;
  };
  ClearOutcome outcome;
  if (!_save_quarantine() && std::any_of(cleared.begin(), cleared.end(), [&](const Item& item) {
        return own_copy(item).has_value();
      })) {
    items_ = std::move(cleared);
    outcome.error = "the quarantine list could not be saved";
    return outcome;
  }
  for (const Item& item : cleared) {
    const std::optional<std::string> copy_name = own_copy(item);
    // A copy that cannot be deleted stays in the folder, no longer listed.
    if (copy_name && !folder->remove(*copy_name).ok()) ++outcome.copies_kept;
  }
  _page_call(PageFunction::clear_quarantine, {});
  for (const Item& item : cleared) _note("deleted", item);
  log_line(TAG, "已清空");
  outcome.ok = true;
  outcome.cleared = cleared.size();
  return outcome;
}

std::vector<StoreOutcome> QuarantineManager::restore_all() {
  ListGuard guard(*this);
  // Item by item rather than by id: a failed first match must not hide the items after it.
  const std::vector<Item> snapshot = items_;
  std::vector<StoreOutcome> outcomes;
  outcomes.reserve(snapshot.size());
  for (const Item& wanted : snapshot) {
    auto it = std::find(items_.begin(), items_.end(), wanted);
    outcomes.push_back(it != items_.end() ? _restore_item(static_cast<size_t>(it - items_.begin()))
                                          : not_done("not_found", {}, wanted));
  }
  return outcomes;
}

bool QuarantineManager::_is_own_copy(const std::string& copy_path) const {
  // Directly inside our folder: no separator of either system in the name, which our own copy
  // names never hold ("/" on Linux; the Windows side refuses "\\" when it opens the name).
  const std::string prefix = join_path(quarantine_dir_, "");
  if (copy_path.size() <= prefix.size() || copy_path.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  const std::string name = copy_path.substr(prefix.size());
  return name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::vector<Item> QuarantineManager::get_items() const {
  std::lock_guard lock(mutex_);
  _refresh(false);
  return items_;
}

void init_quarantine_manager(QuarantineHolder& store, PageChannel* page) {
  init_quarantine_manager(store, page, quarantine_path());
}

void init_quarantine_manager(QuarantineHolder& store, PageChannel* page, const std::string& dir) {
  store.publish(std::make_shared<QuarantineManager>(dir, page));
}

}  // namespace qorva
