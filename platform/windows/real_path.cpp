#include "platform/real_path.h"

#include <windows.h>

#include <algorithm>
#include <string_view>

#include "common/text.h"
#include "platform/windows/wide_text.h"

namespace qorva {

using windows::Handle;
using windows::narrow;
using windows::widen;

std::string real_path(const std::string& path) {
  if (path.empty()) return {};
  const Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return {};  // a name that is no valid text names nothing
  {
    // Backup semantics open folders too; no access right is needed to ask for the name.
    Handle h(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return {};
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n =
          ::GetFinalPathNameByHandleW(h.get(), name.data(), static_cast<DWORD>(name.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return {};
      if (n < name.size()) {
        name.resize(n);
        break;
      }
      name.resize(n);
    }
    // "\\?\C:\..." and "\\?\UNC\server\share\..." are the long forms of "C:\..." and
    // "\\server\...".
    std::wstring_view v(name);
    if (v.starts_with(L"\\\\?\\UNC\\")) return narrow(L"\\\\" + std::wstring(v.substr(8)));
    if (v.starts_with(L"\\\\?\\")) v.remove_prefix(4);
    return narrow(v);
  }
}

bool is_below_folder(const std::string& folder, const std::string& path) {
  const Result<std::wstring> wide_folder = widen(folder);
  const Result<std::wstring> wide_path = widen(path);
  if (!wide_folder.ok() || !wide_path.ok()) return false;
  const std::wstring& f = *wide_folder;
  const std::wstring& p = *wide_path;
  if (f.empty() || p.size() <= f.size()) return false;
  if (::CompareStringOrdinal(f.data(), static_cast<int>(f.size()), p.data(),
                             static_cast<int>(f.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  const auto is_separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  return is_separator(f.back()) || is_separator(p[f.size()]);
}

std::vector<std::string_view> path_components(std::string_view path) {
  return path_parts(path, "\\/");
}

bool is_absolute_path(std::string_view path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  const bool letter = path.size() >= 3 &&
                      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path[1] == ':' && separator(path[2]);
}

bool same_name(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const Result<std::wstring> wide_a = widen(a);
  const Result<std::wstring> wide_b = widen(b);
  // A name that is no valid text is only ever itself.
  if (!wide_a.ok() || !wide_b.ok()) return false;
  return ::CompareStringOrdinal(wide_a->data(), static_cast<int>(wide_a->size()), wide_b->data(),
                                static_cast<int>(wide_b->size()), TRUE) == CSTR_EQUAL;
}

}  // namespace qorva
