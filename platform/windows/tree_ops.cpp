// Windows: a child is opened relative to its parent's handle (NtCreateFile with a root
// directory) and never through a reparse point; what is deleted is deleted by disposition on the
// very handle whose kind was checked.
#include "platform/tree_ops.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/windows/nt_files.h"

namespace qorva::tools {

namespace {

using namespace windows;

// A tree deeper than this is left as it is rather than run the stack out.
constexpr int MAX_DEPTH = 2048;

HANDLE raw(const Folder& folder) {
  return handle_of(folder);
}

// Every reparse point counts as a link: junctions, symbolic links and mount points lead
// elsewhere, and no other kind is worth entering.
EntryKind kind_of(DWORD attributes) {
  if (is_reparse(attributes)) return EntryKind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
  return EntryKind::other;
}

// The length of what a name leads to, links followed; absent for a folder or on failure.
std::optional<uint64_t> file_length(HANDLE parent, const std::wstring& name, ULONG options) {
  Handle h;
  if (!NT_SUCCESS(open_relative(parent, name, LOOK, options, h))) return std::nullopt;
  const auto info = standard_of(h.get());
  if (!info || info->Directory) return std::nullopt;
  return static_cast<uint64_t>(info->EndOfFile.QuadPart);
}

uint64_t tree_size(HANDLE dir, int depth) {
  if (depth > MAX_DEPTH) return 0;
  const auto entries = list_wide(dir);
  if (!entries) return 0;  // an unreadable folder is skipped with everything in it
  uint64_t total = 0;
  for (const WideEntry& e : *entries) {
    const EntryKind kind = kind_of(e.attributes);
    if (kind == EntryKind::folder) {
      Handle child;
      if (open_folder_below(dir, e.name, LIST, child)) total += tree_size(child.get(), depth + 1);
      continue;
    }
    // A link counts as what it points to, unless that is a folder, which is not entered.
    const auto length = file_length(dir, e.name, kind == EntryKind::link ? 0 : NO_FOLLOW);
    if (length) total += *length;
  }
  return total;
}

enum class Deleted { gone, kept, is_folder };

// Deletes a file or a link as itself. A plain folder is left to the caller; so is a link that
// the system followed regardless of the flag, since its handle then shows the target folder.
Deleted delete_non_folder(HANDLE parent, const std::wstring& name) {
  Handle h;
  const NTSTATUS status = open_relative(parent, name, DELETE | LOOK, NO_FOLLOW, h);
  if (!NT_SUCCESS(status)) return Deleted::kept;
  const auto attributes = attributes_of(h.get());
  if (!attributes) return Deleted::kept;
  if (is_plain_folder(*attributes)) return Deleted::is_folder;
  return dispose(h.get()) ? Deleted::gone : Deleted::kept;
}

void remove_below(HANDLE dir, int depth);

void remove_folder(HANDLE parent, const std::wstring& name, int depth) {
  if (depth > MAX_DEPTH) return;
  // Reading and deleting may be granted apart: what one of them allows is still done.
  Handle dir;
  ACCESS_MASK granted = 0;
  for (const ACCESS_MASK access : {LIST | DELETE, LIST, DELETE | LOOK}) {
    const NTSTATUS status =
        open_relative(parent, name, access, FILE_DIRECTORY_FILE | NO_FOLLOW, dir);
    if (NT_SUCCESS(status)) {
      granted = access;
      break;
    }
    if (status == NT_NOT_A_DIRECTORY) {
      delete_non_folder(parent, name);  // a file, or a link to one, took the name
      return;
    }
    if (status != NT_ACCESS_DENIED) return;
  }
  if (!dir) return;
  const auto attributes = attributes_of(dir.get());
  if (!attributes) return;
  if (is_reparse(*attributes)) {
    dispose(dir.get());  // a junction or a folder link: deleted as itself, never entered
    return;
  }
  if (granted & FILE_LIST_DIRECTORY) remove_below(dir.get(), depth);
  dispose(dir.get());  // fails while anything stayed inside
}

void remove_one(HANDLE parent, const std::wstring& name, EntryKind kind, int depth) {
  if (kind == EntryKind::folder) {
    remove_folder(parent, name, depth + 1);
    return;
  }
  if (delete_non_folder(parent, name) != Deleted::is_folder || kind != EntryKind::other) return;
  // A folder took the name since the listing; removed whole once its own entry agrees.
  const auto now = listed_entry(parent, name);
  if (now && kind_of(now->attributes) == EntryKind::folder) remove_folder(parent, name, depth + 1);
}

void remove_below(HANDLE dir, int depth) {
  const auto entries = list_wide(dir);
  if (!entries) return;
  for (const WideEntry& e : *entries) remove_one(dir, e.name, kind_of(e.attributes), depth);
}

// A path's last component and the folder that holds it ("." for a bare name).
std::pair<std::string, std::string> split_last(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  const size_t cut = p.find_last_of("\\/");
  if (cut == std::string::npos) return {".", p};
  std::string parent = p.substr(0, cut);
  // "C:\x" is held by "C:\", "\x" by "\".
  if (parent.empty() || (parent.size() == 2 && parent[1] == ':')) parent = p.substr(0, cut + 1);
  return {parent, p.substr(cut + 1)};
}

// The file's length, or the sum over the folder's tree, of what an open handle names.
uint64_t size_of_handle(HANDLE h) {
  const auto info = standard_of(h);
  if (!info) return 0;
  if (!info->Directory) return static_cast<uint64_t>(info->EndOfFile.QuadPart);
  Handle listing;
  if (!NT_SUCCESS(open_relative(h, L"", LIST, FILE_DIRECTORY_FILE, listing))) return 0;
  return tree_size(listing.get(), 0);
}

// An entry of an open folder, links followed, opened to read its facts; empty on failure.
Handle look_at(const Folder& folder, const std::string& name) {
  Handle h;
  const auto wide = folder.is_open() ? entry_name(name) : std::nullopt;
  if (wide) open_relative(raw(folder), *wide, LOOK, 0, h);
  return h;
}

}  // namespace

std::optional<std::vector<FolderEntry>> list_folder(const Folder& folder) {
  if (!folder.is_open()) return std::nullopt;
  const auto entries = list_wide(raw(folder));
  if (!entries) return std::nullopt;
  std::vector<FolderEntry> out;
  out.reserve(entries->size());
  for (const WideEntry& e : *entries) {
    out.push_back(FolderEntry{narrow(e.name), kind_of(e.attributes)});
  }
  return out;
}

std::optional<Target> target_of(const Folder& folder, const std::string& name) {
  const Handle h = look_at(folder, name);
  if (!h) return std::nullopt;
  const auto attributes = attributes_of(h.get());
  if (!attributes) return std::nullopt;
  return (*attributes & FILE_ATTRIBUTE_DIRECTORY) ? Target::folder : Target::file;
}

uint64_t size_of_path(const std::string& path) {
  const Handle h = open_path(path, LOOK);
  return h ? size_of_handle(h.get()) : 0;
}

uint64_t size_of_entry(const Folder& folder, const std::string& name) {
  // Measured like a path, so a link to a folder given here is measured as that folder.
  const Handle h = look_at(folder, name);
  return h ? size_of_handle(h.get()) : 0;
}

uint64_t size_of_folder(const Folder& folder) {
  return folder.is_open() ? tree_size(raw(folder), 0) : 0;
}

std::optional<uint64_t> length_of_entry(const Folder& folder, const std::string& name) {
  const Handle h = look_at(folder, name);
  if (!h) return std::nullopt;
  const auto info = standard_of(h.get());
  if (!info) return std::nullopt;
  return static_cast<uint64_t>(info->EndOfFile.QuadPart);
}

bool delete_entry(const Folder& folder, const std::string& name) {
  if (!folder.is_open()) return false;
  const auto wide = entry_name(name);
  return wide && delete_non_folder(raw(folder), *wide) == Deleted::gone;
}

void remove_entry(const Folder& folder, const std::string& name) {
  if (!folder.is_open()) return;
  const auto wide = entry_name(name);
  if (!wide) return;
  const auto listed = listed_entry(raw(folder), *wide);
  if (listed) remove_one(raw(folder), *wide, kind_of(listed->attributes), 0);
}

void remove_path(const std::string& path) {
  const auto [parent, name] = split_last(path);
  remove_entry(Folder::open(parent), name);  // a root or an empty name is no entry to remove
}

std::optional<EntryFacts> facts_of(const Folder&, const std::string&) {
  return std::nullopt;
}

std::set<FolderKey> files_held_open() {
  return {};
}

}  // namespace qorva::tools
