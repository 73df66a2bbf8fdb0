#include "platform/tree_walk.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/install_paths.h"
#include "platform/windows/wide_text.h"

namespace qorva {
namespace {

using windows::Handle;

struct FolderId {
  DWORD volume;
  DWORD index_high;
  DWORD index_low;
  auto operator<=>(const FolderId&) const = default;
};

// A folder's volume and file id, through a handle on the folder itself (the root's link
// followed); false when it cannot be opened.
bool folder_id(const std::wstring& folder, FolderId& id) {
  Handle h(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return false;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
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

bool walk_tree(const std::string& root, const WalkOptions& options, const WalkVisitor& visit,
               const WalkCancelled& cancelled) {
  std::set<FolderId> entered;
  const std::set<std::string> skipped(options.skip_folders.begin(), options.skip_folders.end());
  // Folders still to walk, the next one last: a folder's own entries come before its subfolders.
  std::vector<std::string> pending{root};
  bool root_listed = false;
  bool first = true;
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const bool is_root = std::exchange(first, false);
    std::wstring wide;
    try {
      wide = windows::widen(folder);
    } catch (const std::system_error&) {
      continue;
    }
    FolderId id{};
    if (!folder_id(wide, id) || !entered.insert(id).second) continue;
    std::wstring pattern = wide;
    if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L'/')) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW e{};
    FindCloser find{::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &e, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH)};
    if (find.h == INVALID_HANDLE_VALUE) continue;
    if (is_root) root_listed = true;
    std::vector<std::string> subfolders;
    do {
      if (cancelled && cancelled()) return root_listed;
      const std::wstring_view wname = e.cFileName;
      if (wname == L"." || wname == L"..") continue;
      if (options.skip_dot_names && wname.front() == L'.') continue;
      std::string name;
      try {
        name = windows::narrow(wname);
      } catch (const std::system_error&) {
        continue;  // a name no UTF-8 path can carry cannot be handed on
      }
      const bool folder_entry = e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      if (folder_entry && is_link_to_folder(e)) continue;
      std::string path = join_path(folder, name);
      if (folder_entry) {
        if (!skipped.count(path)) subfolders.push_back(std::move(path));
        continue;
      }
      if (!visit(path, name)) return root_listed;
    } while (::FindNextFileW(find.h, &e));
    std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(pending));
  }
  return root_listed;
}

std::string full_scan_root() {
  return "C:\\";
}

// Nothing below C:\ needs leaving out: Windows has no pseudo file systems mounted in the tree,
// and the folders a user cannot list (System Volume Information) are passed over anyway.
std::vector<std::string> full_scan_skipped_folders() {
  return {};
}

}  // namespace qorva
