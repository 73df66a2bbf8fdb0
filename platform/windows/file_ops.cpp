#include "platform/file_ops.h"

#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/windows/wide_text.h"

namespace qorva {
namespace {

using windows::Handle;
using windows::widen;

// Callers test conditions such as file_exists as generic codes, and this C++ library does not
// map Windows codes onto them: the ones with a generic counterpart travel as that.
std::error_code code_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_NOT_SAME_DEVICE:
      return std::make_error_code(std::errc::cross_device_link);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return std::make_error_code(std::errc::invalid_argument);
    default:
      return std::error_code(static_cast<int>(err), std::system_category());
  }
}

[[noreturn]] void fail(std::errc err, const std::string& what) {
  throw std::system_error(std::make_error_code(err), what);
}

[[noreturn]] void fail_code(DWORD err, const std::string& what) {
  throw std::system_error(code_of(err), what);
}

[[noreturn]] void fail_last(const std::string& what) {
  fail_code(::GetLastError(), what);
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// "\\.\" names a device (a pipe, a disk, a console), never a file to read.
bool in_device_namespace(const std::string& path) {
  return path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && path[2] == '.' &&
         is_separator(path[3]);
}

// CON, NUL, COM1 ... stand for devices in every folder, whatever their extension.
bool is_dos_device_name(const std::string& path) {
  size_t start = path.find_last_of("\\/:");
  std::string name = path.substr(start == std::string::npos ? 0 : start + 1);
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") return true;
  return name.size() == 4 && (name.rfind("COM", 0) == 0 || name.rfind("LPT", 0) == 0) &&
         name[3] >= '1' && name[3] <= '9';
}

// Opens for the file's facts alone (no data access, so a pipe or device is not read), links
// followed unless told otherwise.
Handle open_for_facts(const std::string& path, bool follow = true) {
  return Handle(::CreateFileW(
      widen(path).c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
}

// A name beside `beside` that nothing holds yet, as far as one can tell; the caller creates it
// without replacing and asks again when it was taken.
std::string temporary_name(const std::string& beside) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = (uint64_t{::GetCurrentProcessId()} << 32) ^ (::GetTickCount64() << 12) ^ counter++;
  static const char HEX[] = "0123456789abcdef";
  std::string out = beside;
  for (int i = 0; i < 12; ++i, n >>= 4) out.push_back(HEX[n & 15]);
  return out;
}

// Deletes a file even where its read-only attribute is set; the attribute comes back when the
// delete fails. The error of the delete is left in GetLastError.
bool delete_even_read_only(const std::wstring& path) {
  if (::DeleteFileW(path.c_str())) return true;
  DWORD err = ::GetLastError();
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & FILE_ATTRIBUTE_READONLY) &&
      ::SetFileAttributesW(path.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
    if (::DeleteFileW(path.c_str())) return true;
    err = ::GetLastError();
    ::SetFileAttributesW(path.c_str(), attrs);
  }
  ::SetLastError(err);
  return false;
}

// The attributes a copy takes over from its original.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The SID of the user this process runs as, in a buffer of its own.
std::vector<unsigned char> current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
    return {};
  }
  const PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  std::vector<unsigned char> out(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) return {};
  return out;
}

// Gives the object a protected DACL of one entry: the current user with `access`, inherited
// by what is made inside as `inherit` says. False when any step fails.
bool set_owner_only_dacl(const std::string& path, DWORD access, DWORD inherit) {
  std::vector<unsigned char> sid = current_user_sid();
  if (sid.empty()) return false;
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = access;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = inherit;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  PACL acl = nullptr;
  if (::SetEntriesInAclW(1, &entry, nullptr, &acl) != ERROR_SUCCESS) return false;
  std::wstring wide;
  try {
    wide = widen(path);
  } catch (const std::system_error&) {
    ::LocalFree(acl);
    return false;
  }
  const DWORD rc = ::SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  return rc == ERROR_SUCCESS;
}

// Runs a change of the file's DACL and puts its attributes back after it: Windows keeps them
// apart, but Wine writes a DACL into the Linux mode bits and with them the read-only state.
template <typename Change>
void keeping_attributes(const std::string& path, Change change) {
  std::wstring wide;
  try {
    wide = widen(path);
  } catch (const std::system_error&) {
    return;
  }
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  change();
  if (::GetFileAttributesW(wide.c_str()) != attrs) ::SetFileAttributesW(wide.c_str(), attrs);
}

}  // namespace

PathInfo path_info(const std::string& path) {
  std::wstring wide;
  try {
    wide = widen(path);
  } catch (const std::system_error&) {
    return {};
  }
  // A device is never looked at through a file call: that could open it.
  if (in_device_namespace(path) || is_dos_device_name(path)) return {PathKind::other, 0};
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return {};
  DWORD attrs = data.dwFileAttributes;
  uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return {PathKind::other, 0};
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Those facts are the link's own: the target's come through a handle that follows it.
    Handle h = open_for_facts(path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !::GetFileInformationByHandle(h.get(), &info)) return {};
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) return {PathKind::other, 0};
    attrs = info.dwFileAttributes;
    size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {PathKind::folder, 0};
  return {PathKind::regular, size};
}

bool path_exists(const std::string& path) {
  return path_info(path).kind != PathKind::missing;
}

bool name_taken(const std::string& path) {
  std::wstring wide;
  try {
    wide = widen(path);
  } catch (const std::system_error&) {
    return false;
  }
  // The name's own attributes: a link is not followed, so a dangling one counts.
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // A file the system keeps locked (pagefile.sys) is there all the same.
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return false;
    default:
      return true;
  }
}

bool is_folder(const std::string& path) {
  return path_info(path).kind == PathKind::folder;
}

uint64_t file_size(const std::string& path) {
  Handle h = open_for_facts(path);
  if (!h) fail_last("cannot stat " + quoted(path));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) fail_last("cannot stat " + quoted(path));
  return static_cast<uint64_t>(size.QuadPart);
}

std::string parent_folder(const std::string& path) {
  // A drive's prefix ("C:") stays with every parent; its root is its own parent.
  const size_t drive = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  const std::string prefix = path.substr(0, drive);
  const std::string rest = path.substr(drive);
  auto root = [&] { return prefix + (rest.empty() || !is_separator(rest[0]) ? "" : "\\"); };
  size_t end = rest.find_last_not_of("\\/");
  if (end == std::string::npos) return drive ? root() : (rest.empty() ? "." : "\\");
  size_t sep = rest.find_last_of("\\/", end);
  if (sep == std::string::npos) return drive ? prefix : ".";
  size_t keep = rest.find_last_not_of("\\/", sep);
  return keep == std::string::npos ? root() : prefix + rest.substr(0, keep + 1);
}

void create_folders(const std::string& path) {
  if (path.empty()) fail(std::errc::no_such_file_or_directory, "cannot create folder ''");
  if (is_folder(path)) return;
  const std::string parent = parent_folder(path);
  if (parent != path) {
    if (!name_taken(parent)) {
      create_folders(parent);
    } else if (!is_folder(parent)) {
      fail(std::errc::not_a_directory, "cannot create folder " + quoted(path));
    }
  }
  if (!::CreateDirectoryW(widen(path).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Another thread or process may have made it meanwhile.
    if (err == ERROR_ALREADY_EXISTS && is_folder(path)) return;
    fail_code(err, "cannot create folder " + quoted(path));
  }
}

void copy_file_keeping(const std::string& from, const std::string& to, CopyOptions options) {
  const PathInfo kind = path_info(from);
  if (kind.kind == PathKind::missing) {
    fail(std::errc::no_such_file_or_directory, "cannot open " + quoted(from));
  }
  if (kind.kind == PathKind::folder) fail(std::errc::is_a_directory, "cannot copy " + quoted(from));
  if (kind.kind != PathKind::regular) {
    fail(std::errc::invalid_argument, "cannot copy " + quoted(from) + ": not a regular file");
  }
  Handle in = open_for_facts(from);
  BY_HANDLE_FILE_INFORMATION source{};
  if (!in || !::GetFileInformationByHandle(in.get(), &source)) {
    fail_last("cannot open " + quoted(from));
  }
  in.reset();
  if (name_taken(to)) fail(std::errc::file_exists, "cannot create " + quoted(to));

  // Written under a temporary name beside the target and renamed in once whole, so that no one,
  // not even after a crash, finds a part of it under its name. CopyFileExW brings the content
  // and the alternate streams (a download's zone mark among them) along.
  const std::string folder = parent_folder(to);
  const std::wstring wide_from = widen(from);
  std::wstring temp;
  for (;;) {
    temp = widen(temporary_name((folder == "." ? "" : folder + "\\") + ".qorva-copy-"));
    if (::CopyFileExW(wide_from.c_str(), temp.c_str(), nullptr, nullptr, nullptr,
                      COPY_FILE_FAIL_IF_EXISTS)) {
      break;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
    ::DeleteFileW(temp.c_str());
    fail_code(err, "cannot copy " + quoted(from) + " to " + quoted(to));
  }
  try {
    // Writable while its times are set and it is flushed; the original's attributes come last.
    ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    {
      Handle out(::CreateFileW(temp.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!out) fail_last("cannot open the copy of " + quoted(to));
      if (!::SetFileTime(out.get(), &source.ftCreationTime, &source.ftLastAccessTime,
                         &source.ftLastWriteTime)) {
        fail_last("cannot set times of " + quoted(to));
      }
      if (options.durable && !::FlushFileBuffers(out.get()))
        fail_last("cannot flush " + quoted(to));
      if (!::CloseHandle(out.release())) fail_last("cannot close " + quoted(to));
    }
    const DWORD attrs = source.dwFileAttributes & KEPT_ATTRIBUTES;
    if (!::SetFileAttributesW(temp.c_str(), attrs ? attrs : FILE_ATTRIBUTE_NORMAL)) {
      fail_last("cannot set attributes of " + quoted(to));
    }
    if (!::MoveFileExW(temp.c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
      fail_last("cannot create " + quoted(to));
    }
  } catch (const std::system_error&) {
    delete_even_read_only(temp);
    throw;
  }
}

bool move_file_if_same_volume(const std::string& from, const std::string& to) {
  {
    // The name's own facts: a link, a folder or a file with other hard links is not moved.
    Handle h = open_for_facts(from, false);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || ::GetFileType(h.get()) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(h.get(), &info)) {
      return false;
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      return false;
    }
    if (info.nNumberOfLinks != 1) return false;
  }
  // Never REPLACE_EXISTING; WRITE_THROUGH returns once the move is on the disk.
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
      fail(std::errc::file_exists, "cannot move " + quoted(from) + " to " + quoted(to));
    }
    // Another volume, a file in use, a folder that refuses the delete: the caller copies.
    return false;
  }
  return true;
}

void move_no_replace(const std::string& from, const std::string& to) {
  const std::wstring wide_from = widen(from);
  if (::MoveFileExW(wide_from.c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return;
  const DWORD err = ::GetLastError();
  if (err != ERROR_NOT_SAME_DEVICE) {
    fail_code(err, "cannot move " + quoted(from) + " to " + quoted(to));
  }
  copy_file_keeping(from, to);
  // A move takes the name away whatever its read-only attribute says, as a rename does.
  if (!delete_even_read_only(wide_from)) {
    fail_last("copied to " + quoted(to) + " but cannot delete " + quoted(from));
  }
}

// Windows has no execute bits: what keeps a quarantined copy from running is its DACL, which
// grants its owner alone reading, writing and deleting, but not FILE_EXECUTE, so no process can
// be started from it. The copy keeps its attributes (read-only among them) itself, so nothing
// needs recording beside it: alternate data streams, the place for such a record, are missing
// on FAT volumes and under Wine.
void seal_file(const std::string& path) {
  constexpr DWORD OWNER_NO_EXECUTE =
      (FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE | WRITE_DAC | READ_CONTROL) &
      ~DWORD(FILE_EXECUTE);
  keeping_attributes(path, [&] { set_owner_only_dacl(path, OWNER_NO_EXECUTE, NO_INHERITANCE); });
}

std::optional<uint32_t> sealed_mode(const std::string&) {
  return std::nullopt;
}

void unseal_file(const std::string& path, std::optional<uint32_t> mode) {
  // Back to what the folder it now stands in hands down, as for a file made there.
  keeping_attributes(path, [&] {
    ACL empty{};
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return;
    try {
      std::wstring wide = widen(path);
      ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &empty, nullptr);
    } catch (const std::system_error&) {
    }
  });
  // A recorded attribute set (none is on Windows, see seal_file) would go back on the file.
  if (mode) {
    try {
      const DWORD attrs = *mode & KEPT_ATTRIBUTES;
      ::SetFileAttributesW(widen(path).c_str(), attrs ? attrs : FILE_ATTRIBUTE_NORMAL);
    } catch (const std::system_error&) {
    }
  }
}

void make_private_folder(const std::string& path) {
  set_owner_only_dacl(path, FILE_ALL_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
}

void remove_file(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) fail_last("cannot delete " + quoted(path));
}

void remove_own_file(const std::string& path) {
  if (!delete_even_read_only(widen(path))) fail_last("cannot delete " + quoted(path));
}

void write_file_atomic(const std::string& path, std::string_view content) {
  std::wstring temp;
  Handle out;
  for (;;) {
    temp = widen(temporary_name(path + "."));
    out.reset(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (out) break;
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
    fail_code(err, "cannot create a temporary file beside " + quoted(path));
  }
  try {
    for (size_t off = 0; off < content.size();) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - off, 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(out.get(), content.data() + off, chunk, &written, nullptr)) {
        fail_last("cannot write the new content of " + quoted(path));
      }
      off += written;
    }
    if (!::FlushFileBuffers(out.get()))
      fail_last("cannot flush the new content of " + quoted(path));
    if (!::CloseHandle(out.release())) fail_last("cannot close the new content of " + quoted(path));
    if (!::MoveFileExW(temp.c_str(), widen(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      fail_last("cannot replace " + quoted(path));
    }
  } catch (...) {
    out.reset();
    ::DeleteFileW(temp.c_str());
    throw;
  }
}

}  // namespace qorva
