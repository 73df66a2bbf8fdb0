#include "platform/tree_walk.h"

#include <string>
#include <vector>

#include "platform/tree_walk_folder.h"
#include "platform/windows/nt_files.h"

namespace qorva {
namespace {

using tree_walk_detail::EntryKind;

// A junction or a symbolic link is never entered nor read as a file here. Other reparse points
// (cloud placeholders, deduplicated data) hold the folder's own files or the file's own data
// and are walked; a tag the listing does not give (Wine gives none for a Linux symbolic link)
// counts as a link.
bool is_link(const windows::WideEntry& e) {
  if (!windows::is_reparse(e.attributes)) return false;
  return e.reparse_tag == 0 || IsReparseTagNameSurrogate(e.reparse_tag);
}

}  // namespace

namespace tree_walk_detail {

bool list_folder(const Folder& folder, bool skip_dot_names,
                 const std::function<bool(std::string_view name, EntryKind kind)>& entry) {
  if (!folder.is_open()) return false;
  const auto entries = windows::list_wide(windows::handle_of(folder));
  if (!entries) return false;
  for (const windows::WideEntry& e : *entries) {
    if (skip_dot_names && e.name.front() == L'.') continue;
    EntryKind kind = EntryKind::file;
    if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind = is_link(e) ? EntryKind::skip : EntryKind::folder;
    } else if (is_link(e)) {
      kind = EntryKind::file_link;
    }
    if (!entry(windows::narrow(e.name), kind)) break;  // any name: WTF-8 carries it whole
  }
  return true;
}

bool names_a_folder(const Folder& folder, std::string_view name) {
  const auto wide = windows::entry_name(std::string(name));
  if (!folder.is_open() || !wide) return false;
  const auto listed = windows::listed_entry(windows::handle_of(folder), *wide);
  return listed && windows::is_plain_folder(listed->attributes);
}

}  // namespace tree_walk_detail

std::string full_scan_root() {
  return "C:\\";
}

// Nothing below C:\ needs leaving out: Windows has no pseudo file systems mounted in the tree,
// and the folders a user cannot list (System Volume Information) are passed over anyway.
std::vector<std::string> full_scan_skipped_folders() {
  return {};
}

}  // namespace qorva
