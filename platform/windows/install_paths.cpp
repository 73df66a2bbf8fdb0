// The install folder is the running executable's unless QORVA_INSTALL_ROOT names another; the
// profile folder is USERPROFILE as the system holds it, which may be empty.
#include "platform/install_paths.h"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <optional>

#include "platform/windows/wide_text.h"

namespace qorva {

namespace {

// The system's copy of a variable, which tells an empty value from an unset one.
std::optional<std::string> variable(const wchar_t* name) {
  // A first guess that spares most values a second call; a longer one makes the loop go round
  // again.
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    // Zero means either unset or empty, and only the last error tells them apart. It is cleared
    // before the call because a stale ERROR_ENVVAR_NOT_FOUND would make an empty value look unset.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) return windows::narrow(std::wstring_view(value.data(), n));
    // When the buffer is too small, n is the size needed with the terminator: a value of 300
    // characters returns 301, and the next call returns 300, which fits. It loops because the
    // value may grow between calls.
    value.resize(n);
  }
}

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

}  // namespace

std::string executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) return windows::narrow(std::wstring_view(path.data(), n));
    // A path too long is cut off and n equals the buffer's size, with no word of the length
    // needed, so the buffer doubles: 260, 520, 1040.
    path.resize(path.size() * 2);
  }
}

std::string install_root() {
  // A variable set to nothing counts as unset here.
  if (auto root = variable(L"QORVA_INSTALL_ROOT"); root && !root->empty()) return *root;
  const std::string exe = executable_path();
  const size_t pos = exe.find_last_of("\\/");
  // Also the way out when executable_path failed and returned an empty text.
  if (pos == std::string::npos) return ".";
  // "C:\QORVA.exe" lies in "C:\", not in the drive-relative "C:".
  return exe.substr(0, pos > 0 && exe[pos - 1] == ':' ? pos + 1 : pos);
}

std::string join_path(std::string_view base, std::string_view name) {
  // A separator put after an empty base would turn a relative name into one at the drive's root.
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (!is_separator(out.back())) out.push_back('\\');
  out.append(name);
  return out;
}

std::string file_name_of(std::string_view path) {
  const size_t pos = path.find_last_of("\\/");
  // A path that ends in a separator gives an empty name.
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

bool in_operating_system_folders(std::string_view) {
  return false;
}

std::optional<std::string> default_system_root() {
  return "C:\\Windows";
}

std::string profile_folder() {
  // Unlike the other folders, an empty value is returned as it is; only an unset one falls back.
  if (auto profile = variable(L"USERPROFILE")) return *profile;
  return "C:\\Users";
}

namespace {

// A known folder's path; empty when the system has none.
std::string known_folder(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  const HRESULT r = ::SHGetKnownFolderPath(id, 0, nullptr, &folder);
  // Owned before the result is looked at, so the early return frees it too.
  std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(folder, &::CoTaskMemFree);
  if (FAILED(r) || !folder) return {};
  return windows::narrow(folder);
}

}  // namespace

std::string user_settings_folder() {
  if (auto roaming = variable(L"APPDATA"); roaming && !roaming->empty()) {
    return join_path(*roaming, "QORVA");
  }
  const std::string folder = known_folder(FOLDERID_RoamingAppData);
  return folder.empty() ? std::string() : join_path(folder, "QORVA");
}

std::string machine_content_folder() {
  // The override is the whole path; nothing is appended to it.
  if (auto env = variable(L"QORVA_MACHINE_CONTENT"); env && !env->empty()) return *env;
  std::string data = known_folder(FOLDERID_ProgramData);
  if (data.empty()) data = "C:\\ProgramData";
  return join_path(join_path(data, "QORVA"), "Content");
}

std::string user_content_folder() {
  const std::string data = user_data_folder();
  // Joining to an empty base would give a relative "Content", so the empty result is passed on.
  return data.empty() ? std::string() : join_path(data, "Content");
}

std::string user_data_folder() {
  std::string local;
  if (auto env = variable(L"LOCALAPPDATA"); env && !env->empty()) local = *env;
  if (local.empty()) local = known_folder(FOLDERID_LocalAppData);
  return local.empty() ? std::string() : join_path(local, "QORVA");
}

}  // namespace qorva
