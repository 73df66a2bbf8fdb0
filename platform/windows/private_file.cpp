#include "platform/private_file.h"

#include <windows.h>
// After windows.h, which they need.
#include <shlobj.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <vector>

#include "platform/windows/wide_text.h"

namespace qorva {
namespace {

using windows::Handle;
using windows::narrow;
using windows::throw_last_error;
using windows::widen;

// The token user's SID, copied out of the token's record.
std::vector<unsigned char> user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    throw_last_error("OpenProcessToken");
  }
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> record(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, record.data(), size, &size)) {
    throw_last_error("GetTokenInformation");
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(record.data())->User.Sid;
  const DWORD length = ::GetLengthSid(sid);
  std::vector<unsigned char> out(length);
  if (!::CopySid(length, out.data(), sid)) throw_last_error("CopySid");
  return out;
}

// A security descriptor whose DACL grants the user alone, inheriting nothing from the folder.
struct OwnerOnly {
  std::vector<unsigned char> sid = user_sid();
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};

  OwnerOnly() {
    acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sid.size());
    auto* list = reinterpret_cast<ACL*>(acl.data());
    if (!::InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid.data())) {
      throw_last_error("InitializeAcl");
    }
    if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&sd, TRUE, list, FALSE) ||
        !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      throw_last_error("InitializeSecurityDescriptor");
    }
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;
  }
};

HANDLE create_new(const std::wstring& path, SECURITY_ATTRIBUTES* sa) {
  // CREATE_NEW fails on anything at the name, a link included: nothing is written through one.
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::string local_app_data() {
  if (const char* given = std::getenv("LOCALAPPDATA"); given && *given) return given;
  PWSTR folder = nullptr;
  const HRESULT r = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(folder, &::CoTaskMemFree);
  if (FAILED(r) || !folder) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "SHGetKnownFolderPath LocalAppData");
  }
  return narrow(folder);
}

// The file holds a secret: a console that is interrupted or closed removes it too. The handler
// runs on a thread of its own, where any call may be made.
wchar_t g_file[32768];
std::atomic<bool> g_armed{false};

BOOL WINAPI remove_on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_armed.exchange(false)) ::DeleteFileW(g_file);
      break;
    default:
      break;
  }
  return FALSE;  // the default handler still ends the process
}

void remove_on_end_signals(const std::wstring& file) {
  if (file.size() >= std::size(g_file)) return;
  std::wmemcpy(g_file, file.c_str(), file.size() + 1);
  g_armed = true;
  static const bool installed = ::SetConsoleCtrlHandler(remove_on_console_event, TRUE) != 0;
  (void)installed;
}

}  // namespace

void write_private_file(const std::string& path, const std::string& text) {
  const std::wstring wide = windows::widen_or_throw(path);
  OwnerOnly security;
  Handle file(create_new(wide, &security.sa));
  if (!file && ::GetLastError() == ERROR_FILE_EXISTS) {
    // A file left by an earlier process of the same id; a link there goes itself.
    ::DeleteFileW(wide.c_str());
    file = Handle(create_new(wide, &security.sa));
  }
  if (!file) throw_last_error("create", path);
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file.get(), data, chunk, &written, nullptr) || written == 0) {
      const DWORD err = ::GetLastError();
      file.reset();
      ::DeleteFileW(wide.c_str());
      ::SetLastError(err);
      throw_last_error("write", path);
    }
    data += written;
    left -= written;
  }
}

PrivateRunFile::PrivateRunFile(const std::string& stem, const std::string& extension,
                               const std::string& text) {
  std::string folder = local_app_data();
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  const std::string path =
      folder + stem + "-" + std::to_string(::GetCurrentProcessId()) + extension;
  write_private_file(path, text);
  path_ = path;
  remove_on_end_signals(windows::widen_or_throw(path_));
}

PrivateRunFile::~PrivateRunFile() {
  g_armed = false;
  // Its path was widened when it was written.
  if (const Result<std::wstring> wide = widen(path_); wide.ok()) ::DeleteFileW(wide->c_str());
}

}  // namespace qorva
