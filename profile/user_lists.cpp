/*
 * Turns the user's lists into JSON and back, and decides which folders and files they exclude.
 * Reading is tolerant: each entry is validated and brought to its stored form, duplicates are
 * skipped silently, and bad entries are described in `dropped` while the rest are kept. Folder
 * matching rests on folder_holds(), which compares whole path components, and same_folder() is
 * that test made both ways. Exclusions copies the folders and extensions out of the lists, so
 * later edits to the lists do not reach an existing object.
 */
#include "profile/user_lists.h"

#include <algorithm>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/install_paths.h"
#include "platform/real_path.h"

namespace qorva {
namespace {

// These names are the member keys in the saved file. Changing one would make lists saved earlier
// read as empty.
constexpr const char* FOLDERS = "excluded_folders";
constexpr const char* EXTENSIONS = "excluded_extensions";
constexpr const char* ALLOWED = "allowed_files";

// Used for messages about bad input, so it must not fail on that input: the default handler throws
// on invalid UTF-8, while `replace` substitutes the bad bytes. The text stays on one line, with
// non-ASCII characters left readable.
std::string dumped(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The cast matters where char is signed: bytes from 0x80 up would be negative, compare below 0x20,
// and make all non-ASCII text look like control characters.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Gives 0 to 15, or -1 for anything that is not a hex digit, which callers must check before
// combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each element of `record[key]` that `take` accepts; the others are named in `dropped`.
template <typename Take>
void take_list(const nlohmann::ordered_json& record, const char* key,
               std::vector<std::string>& dropped, Take take) {
  const auto it = record.find(key);
  // A list that is not in the record is simply empty and is not reported.
  if (it == record.end()) return;
  if (!it->is_array()) {
    dropped.push_back(std::string(key) + " = " + dumped(*it));
    return;
  }
  for (const auto& entry : *it) {
    // `take` returns false only for an invalid entry. A duplicate has to return true, or it would
    // be reported as dropped.
    if (!take(entry)) dropped.push_back(std::string(key) + ": " + dumped(entry));
  }
}

}  // namespace

// Each holding the other means the same number of components with matching names, so "/a/b" and
// "/a//b/" are the same folder.
bool same_folder(std::string_view a, std::string_view b) {
  return folder_holds(a, b) && folder_holds(b, a);
}

nlohmann::ordered_json UserLists::to_json() const {
  nlohmann::ordered_json out;
  out[FOLDERS] = folders;
  out[EXTENSIONS] = extensions;
  // Set to an array first, so that an empty list is written as [] and not as null.
  out[ALLOWED] = nlohmann::ordered_json::array();
  for (const AllowedFile& file : allowed) {
    out[ALLOWED].push_back(
        {{"sha256", hex_upper(file.sha256)}, {"name", file.name}, {"time", file.time}});
  }
  return out;
}

std::vector<Sha256Digest> UserLists::allowed_digests() const {
  std::vector<Sha256Digest> out;
  out.reserve(allowed.size());
  for (const AllowedFile& file : allowed) out.push_back(file.sha256);
  return out;
}

std::optional<std::string> normal_extension(std::string_view text) {
  // Removes one dot only: ".EXE" goes on as "EXE", while "..exe" still starts with a dot and is
  // refused by the next check.
  if (text.starts_with('.')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('.') || has_control(text) || !utf8_is_valid(text) ||
      text.find_first_of("/\\") != std::string_view::npos) {
    return std::nullopt;
  }
  // Only ASCII letters are lowered; other letters keep the case in which they were entered.
  return ascii_lower(text);
}

bool valid_excluded_folder(std::string_view path) {
  return !path.empty() && utf8_is_valid(path) && !has_control(path) && is_absolute_path(path);
}

std::optional<Sha256Digest> parse_sha256_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256Digest out{};
  for (size_t i = 0; i < 32; ++i) {
    // Two digits make one byte: "4f" gives 4 and 15, so 4 * 16 + 15 = 79. Any bad digit refuses
    // the whole text.
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

UserLists user_lists_of(const nlohmann::ordered_json& record, std::vector<std::string>& dropped) {
  UserLists lists;
  // Null stands for a record without lists and gives empty ones with no complaint, unlike any
  // other value that is not an object.
  if (record.is_null()) return lists;
  if (!record.is_object()) {
    dropped.push_back(std::string(LISTS_MEMBER) + " = " + dumped(record));
    return lists;
  }
  take_list(record, FOLDERS, dropped, [&](const nlohmann::ordered_json& e) {
    // The type is tested first because get_ref throws when the value is not a string.
    if (!e.is_string() || !valid_excluded_folder(e.get_ref<const std::string&>())) return false;
    const std::string& folder = e.get_ref<const std::string&>();
    const bool known = std::any_of(lists.folders.begin(), lists.folders.end(),
                                   [&](const std::string& f) { return same_folder(f, folder); });
    // The first spelling of a folder is the one kept; later ones that name the same folder are
    // passed over.
    if (!known) lists.folders.push_back(folder);
    return true;
  });
  take_list(record, EXTENSIONS, dropped, [&](const nlohmann::ordered_json& e) {
    if (!e.is_string()) return false;
    std::optional<std::string> ext = normal_extension(e.get_ref<const std::string&>());
    if (!ext) return false;
    if (std::find(lists.extensions.begin(), lists.extensions.end(), *ext) ==
        lists.extensions.end()) {
      lists.extensions.push_back(std::move(*ext));
    }
    return true;
  });
  take_list(record, ALLOWED, dropped, [&](const nlohmann::ordered_json& e) {
    if (!e.is_object()) return false;
    const auto sha = e.find("sha256");
    if (sha == e.end() || !sha->is_string()) return false;
    const std::optional<Sha256Digest> digest = parse_sha256_hex(sha->get_ref<const std::string&>());
    if (!digest) return false;
    // Only the digest is required. A name or time that is absent or not a string stays empty and
    // does not cost the entry.
    AllowedFile file{*digest, {}, {}};
    if (const auto name = e.find("name"); name != e.end() && name->is_string()) file.name = *name;
    if (const auto time = e.find("time"); time != e.end() && time->is_string()) file.time = *time;
    const bool known = std::any_of(lists.allowed.begin(), lists.allowed.end(),
                                   [&](const AllowedFile& a) { return a.sha256 == *digest; });
    if (!known) lists.allowed.push_back(std::move(file));
    return true;
  });
  return lists;
}

// True for the folder itself and for everything below it, judged on the text of the paths alone.
bool folder_holds(std::string_view folder, std::string_view path) {
  if (folder.empty() || path.empty()) return false;
  // Both absolute or both not: a relative path names nothing in an absolute folder.
  if (is_absolute_path(folder) != is_absolute_path(path)) return false;
  const std::vector<std::string_view> outer = path_components(folder);
  const std::vector<std::string_view> inner = path_components(path);
  // A path with fewer components cannot lie inside, and the check also keeps inner[i] within range
  // in the loop.
  if (inner.size() < outer.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i) {
    if (!same_name(outer[i], inner[i])) return false;
  }
  return true;
}

Exclusions::Exclusions(const UserLists& lists, const std::vector<std::string>& always_folders)
    : extensions_(lists.extensions) {
  for (const std::string& folder : always_folders) {
    if (!folder.empty()) folders_.push_back(folder);
  }
  folders_.insert(folders_.end(), lists.folders.begin(), lists.folders.end());
  // The dot is part of the suffix, so "iso" matches "a.iso" but not a file named "iso".
  for (const std::string& ext : extensions_) suffixes_.push_back("." + ext);
}

bool Exclusions::excludes_folder(std::string_view path) const {
  return std::any_of(folders_.begin(), folders_.end(),
                     [&](const std::string& folder) { return folder_holds(folder, path); });
}

// Compares the end of the name without regard to case, so an extension of several parts such as
// "tar.gz" works without splitting the name.
bool Exclusions::excludes_extension(std::string_view name) const {
  return std::any_of(suffixes_.begin(), suffixes_.end(), [&](const std::string& suffix) {
    return ends_with_ignore_case(name, suffix);
  });
}

// The quarantine folder is added whatever the user's lists hold, so emptying the lists does not
// bring it back into view.
Exclusions exclusions_of(const UserLists& lists) {
  return Exclusions(lists, {quarantine_path()});
}

}  // namespace qorva
