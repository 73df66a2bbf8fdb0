#include "platform/tree_walk.h"

#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/tree_walk_folder.h"
#include "platform/windows/wide_text.h"

namespace qorva {
namespace {

using tree_walk_detail::FolderKey;
using windows::Handle;

// A folder's volume and file id, through a handle on the folder itself (the root's link
// followed); false when it cannot be opened.
bool folder_key(const std::wstring& folder, FolderKey& key) {
  Handle h(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return false;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  key = {info.dwVolumeSerialNumber,
         (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

// A junction or a symbolic link to a folder is never entered. Other reparse points on folders
// (cloud placeholders, deduplicated data) hold the folder's own files and are walked; a tag the
// listing does not give (Wine gives none for a Linux symbolic link) counts as a link.
bool is_link_to_folder(const WIN32_FIND_DATAW& e) {
  if (!(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return e.dwReserved0 == 0 || IsReparseTagNameSurrogate(e.dwReserved0);
}

struct FindCloser {
  HANDLE h;
  ~FindCloser() {
    if (h != INVALID_HANDLE_VALUE) ::FindClose(h);
  }
};

}  // namespace

namespace tree_walk_detail {

bool list_folder(const std::string& folder, bool, bool skip_dot_names,
                 const std::function<bool(const FolderKey&)>& enter,
                 const std::function<bool(std::string_view name, EntryKind kind)>& entry) {
  std::wstring wide;
  try {
    wide = windows::widen(folder);
  } catch (const std::system_error&) {
    return false;
  }
  FolderKey key;
  if (!folder_key(wide, key) || !enter(key)) return false;
  std::wstring pattern = wide;
  if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L'/')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW e{};
  FindCloser find{::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &e, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH)};
  if (find.h == INVALID_HANDLE_VALUE) return false;
  do {
    const std::wstring_view wname = e.cFileName;
    if (wname == L"." || wname == L"..") continue;
    if (skip_dot_names && wname.front() == L'.') continue;
    const std::string name = windows::narrow(wname);  // any name: WTF-8 carries it whole
    EntryKind kind = EntryKind::file;
    if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind = is_link_to_folder(e) ? EntryKind::skip : EntryKind::folder;
    }
    if (!entry(name, kind)) break;
  } while (::FindNextFileW(find.h, &e));
  return true;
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
