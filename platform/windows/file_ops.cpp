#include "platform/file_ops.h"

#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/digest.h"
#include "platform/install_paths.h"
#include "platform/tree_ops.h"
#include "platform/windows/file_identity_of.h"
#include "platform/windows/nt_files.h"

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

Error failure(std::errc err, const std::string& what) {
  return Error::of(err, what);
}

Error failure_code(DWORD err, const std::string& what) {
  return Error::of(code_of(err), what);
}

Error failure_last(const std::string& what) {
  return failure_code(::GetLastError(), what);
}

Error changed(const std::string& text) {
  return Error(FileFault::changed, text);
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
  const Result<std::wstring> wide = widen(path);
  if (!wide.ok()) {
    ::SetLastError(ERROR_INVALID_NAME);
    return Handle();
  }
  return Handle(::CreateFileW(
      windows::system_path(*wide).c_str(), FILE_READ_ATTRIBUTES,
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

// A DACL of one entry: the current user with `access`, inherited by what is made inside as
// `inherit` says; null when it cannot be made.
struct LocalFreed {
  void operator()(void* p) const { ::LocalFree(p); }
};
using OwnedAcl = std::unique_ptr<ACL, LocalFreed>;

OwnedAcl owner_only_acl(DWORD access, DWORD inherit) {
  std::vector<unsigned char> sid = current_user_sid();
  if (sid.empty()) return nullptr;
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = access;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = inherit;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  PACL acl = nullptr;
  if (::SetEntriesInAclW(1, &entry, nullptr, &acl) != ERROR_SUCCESS) return nullptr;
  return OwnedAcl(acl);
}

constexpr SECURITY_INFORMATION PROTECTED_DACL =
    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;

// Gives the object a protected DACL of one entry (owner_only_acl). False when any step fails.
bool set_owner_only_dacl(const std::string& path, DWORD access, DWORD inherit) {
  const OwnedAcl acl = owner_only_acl(access, inherit);
  if (!acl) return false;
  Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return false;
  return ::SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT, PROTECTED_DACL, nullptr, nullptr,
                                 acl.get(), nullptr) == ERROR_SUCCESS;
}

// What keeps a quarantined copy from running (see seal_file).
constexpr DWORD OWNER_NO_EXECUTE =
    (FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE | WRITE_DAC | READ_CONTROL) &
    ~DWORD(FILE_EXECUTE);

// Runs a change of the file's DACL and puts its attributes back after it: Windows keeps them
// apart, but Wine writes a DACL into the Linux mode bits and with them the read-only state.
template <typename Change>
void keeping_attributes(const std::string& path, Change change) {
  const Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return;
  const DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  change();
  if (::GetFileAttributesW(wide->c_str()) != attrs) ::SetFileAttributesW(wide->c_str(), attrs);
}

}  // namespace

PathInfo path_info(const std::string& path) {
  const Result<std::wstring> utf16 = widen(path);
  if (!utf16.ok()) return {};
  // A device is never looked at through a file call: that could open it.
  if (in_device_namespace(path) || is_dos_device_name(path)) return {PathKind::other, 0};
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // At any length: a file found deep below a scan's root can be looked at by its path too.
  const std::wstring wide = windows::system_path(*utf16);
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
  const Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return false;
  // The name's own attributes: a link is not followed, so a dangling one counts.
  if (::GetFileAttributesW(windows::system_path(*wide).c_str()) != INVALID_FILE_ATTRIBUTES)
    return true;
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

Result<uint64_t> file_size(const std::string& path) {
  Handle h = open_for_facts(path);
  if (!h) return failure_last("cannot stat " + quoted(path));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return failure_last("cannot stat " + quoted(path));
  return static_cast<uint64_t>(size.QuadPart);
}

Result<> flush_folder(const std::string&) {
  return {};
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

Result<> create_folders(const std::string& path) {
  if (path.empty()) return failure(std::errc::no_such_file_or_directory, "cannot create folder ''");
  if (is_folder(path)) return {};
  const std::string parent = parent_folder(path);
  if (parent != path) {
    if (!name_taken(parent)) {
      if (Result<> made = create_folders(parent); !made.ok()) return made;
    } else if (!is_folder(parent)) {
      return failure(std::errc::not_a_directory, "cannot create folder " + quoted(path));
    }
  }
  const Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return Error::of(wide.error().code(), "cannot create folder " + quoted(path));
  if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Another thread or process may have made it meanwhile.
    if (err == ERROR_ALREADY_EXISTS && is_folder(path)) return {};
    return failure_code(err, "cannot create folder " + quoted(path));
  }
  return {};
}

Result<> copy_file_keeping(const std::string& from, const std::string& to, CopyOptions options) {
  const PathInfo kind = path_info(from);
  if (kind.kind == PathKind::missing) {
    return failure(std::errc::no_such_file_or_directory, "cannot open " + quoted(from));
  }
  if (kind.kind == PathKind::folder) {
    return failure(std::errc::is_a_directory, "cannot copy " + quoted(from));
  }
  if (kind.kind != PathKind::regular) {
    return failure(std::errc::invalid_argument,
                   "cannot copy " + quoted(from) + ": not a regular file");
  }
  Handle in = open_for_facts(from);
  BY_HANDLE_FILE_INFORMATION source{};
  if (!in || !::GetFileInformationByHandle(in.get(), &source)) {
    return failure_last("cannot open " + quoted(from));
  }
  in.reset();
  if (name_taken(to)) return failure(std::errc::file_exists, "cannot create " + quoted(to));
  const Result<std::wstring> wide_from = widen(from);
  if (!wide_from.ok()) return wide_from.error();
  const Result<std::wstring> wide_to = widen(to);
  if (!wide_to.ok()) return wide_to.error();

  // Written under a temporary name beside the target and renamed in once whole, so that no one,
  // not even after a crash, finds a part of it under its name. CopyFileExW brings the content
  // and the alternate streams (a download's zone mark among them) along.
  const std::string folder = parent_folder(to);
  std::wstring temp;
  for (;;) {
    Result<std::wstring> name =
        widen(temporary_name((folder == "." ? "" : folder + "\\") + ".qorva-copy-"));
    if (!name.ok()) return name.error();
    temp = std::move(*name);
    if (::CopyFileExW(wide_from->c_str(), temp.c_str(), nullptr, nullptr, nullptr,
                      COPY_FILE_FAIL_IF_EXISTS)) {
      break;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
    ::DeleteFileW(temp.c_str());
    return failure_code(err, "cannot copy " + quoted(from) + " to " + quoted(to));
  }
  auto finish = [&]() -> Result<> {
    // Writable while its times are set and it is flushed; the original's attributes come last.
    ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    {
      Handle out(::CreateFileW(temp.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!out) return failure_last("cannot open the copy of " + quoted(to));
      if (!::SetFileTime(out.get(), &source.ftCreationTime, &source.ftLastAccessTime,
                         &source.ftLastWriteTime)) {
        return failure_last("cannot set times of " + quoted(to));
      }
      if (options.durable && !::FlushFileBuffers(out.get())) {
        return failure_last("cannot flush " + quoted(to));
      }
      if (!::CloseHandle(out.release())) return failure_last("cannot close " + quoted(to));
    }
    const DWORD attrs = source.dwFileAttributes & KEPT_ATTRIBUTES;
    if (!::SetFileAttributesW(temp.c_str(), attrs ? attrs : FILE_ATTRIBUTE_NORMAL)) {
      return failure_last("cannot set attributes of " + quoted(to));
    }
    if (!::MoveFileExW(temp.c_str(), wide_to->c_str(), MOVEFILE_WRITE_THROUGH)) {
      return failure_last("cannot create " + quoted(to));
    }
    return {};
  };
  Result<> finished = finish();
  if (!finished.ok()) delete_even_read_only(temp);
  return finished;
}

Result<bool> move_file_if_same_volume(const std::string& from, const std::string& to) {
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
  const Result<std::wstring> wide_from = widen(from);
  if (!wide_from.ok()) return wide_from.error();
  const Result<std::wstring> wide_to = widen(to);
  if (!wide_to.ok()) return wide_to.error();
  // Never REPLACE_EXISTING; WRITE_THROUGH returns once the move is on the disk.
  if (!::MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
      return failure(std::errc::file_exists, "cannot move " + quoted(from) + " to " + quoted(to));
    }
    // Another volume, a file in use, a folder that refuses the delete: the caller copies.
    return false;
  }
  return true;
}

Result<> move_no_replace(const std::string& from, const std::string& to) {
  const Result<std::wstring> wide_from = widen(from);
  if (!wide_from.ok()) return wide_from.error();
  const Result<std::wstring> wide_to = widen(to);
  if (!wide_to.ok()) return wide_to.error();
  if (::MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD err = ::GetLastError();
  if (err != ERROR_NOT_SAME_DEVICE) {
    return failure_code(err, "cannot move " + quoted(from) + " to " + quoted(to));
  }
  if (Result<> copied = copy_file_keeping(from, to); !copied.ok()) return copied;
  // A move takes the name away whatever its read-only attribute says, as a rename does.
  if (!delete_even_read_only(*wide_from)) {
    return failure_last("copied to " + quoted(to) + " but cannot delete " + quoted(from));
  }
  return {};
}

// Windows has no execute bits: what keeps a quarantined copy from running is its DACL, which
// grants its owner alone reading, writing and deleting, but not FILE_EXECUTE, so no process can
// be started from it. The copy keeps its attributes (read-only among them) itself, so nothing
// needs recording beside it: alternate data streams, the place for such a record, are missing
// on FAT volumes and under Wine.
void seal_file(const std::string& path) {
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
    Result<std::wstring> wide = widen(path);
    if (!wide.ok()) return;
    ::SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &empty, nullptr);
  });
  // A recorded attribute set (none is on Windows, see seal_file) would go back on the file.
  if (mode) {
    const Result<std::wstring> wide = widen(path);
    if (!wide.ok()) return;
    const DWORD attrs = *mode & KEPT_ATTRIBUTES;
    ::SetFileAttributesW(wide->c_str(), attrs ? attrs : FILE_ATTRIBUTE_NORMAL);
  }
}

void make_private_folder(const std::string& path) {
  set_owner_only_dacl(path, FILE_ALL_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
}

Result<> remove_file(const std::string& path) {
  const Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return wide.error();
  if (!::DeleteFileW(wide->c_str())) return failure_last("cannot delete " + quoted(path));
  return {};
}

Result<> remove_own_file(const std::string& path) {
  const Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return wide.error();
  if (!delete_even_read_only(*wide)) return failure_last("cannot delete " + quoted(path));
  return {};
}

namespace {

// What a file made for its owner alone is created with, so no one else can open it even for a
// moment.
struct OwnerOnlyCreation {
  OwnedAcl acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};
  bool make() {
    acl = owner_only_acl(FILE_ALL_ACCESS, NO_INHERITANCE);
    if (!acl || !::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&sd, TRUE, acl.get(), FALSE) ||
        !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return false;
    }
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    return true;
  }
};

}  // namespace

Result<> append_to_file(const std::string& path, std::string_view bytes) {
  const Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return wide.error();
  OwnerOnlyCreation owner_only;
  if (!owner_only.make()) return failure_last("cannot make an owner-only file " + quoted(path));
  Handle out(::CreateFileW(wide->c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &owner_only.sa,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return failure_last("cannot open " + quoted(path));
  for (size_t off = 0; off < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(out.get(), bytes.data() + off, chunk, &written, nullptr)) {
      return failure_last("cannot write " + quoted(path));
    }
    off += written;
  }
  return {};
}

Result<FileReplacement> FileReplacement::begin(const std::string& path, FileAccess access) {
  OwnerOnlyCreation owner_only;
  if (access == FileAccess::owner_only && !owner_only.make()) {
    return failure_last("cannot make an owner-only file beside " + quoted(path));
  }
  SECURITY_ATTRIBUTES* const sa = access == FileAccess::owner_only ? &owner_only.sa : nullptr;
  for (;;) {
    std::string temp = temporary_name(path + ".");
    Result<std::wstring> name = widen(temp);
    if (!name.ok()) return name.error();
    Handle out(::CreateFileW(name->c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (out) {
      return FileReplacement(reinterpret_cast<intptr_t>(out.release()), path, std::move(temp));
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
    return failure_code(err, "cannot create a temporary file beside " + quoted(path));
  }
}

void FileReplacement::_drop() noexcept {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, -1)));
  if (!temp_.empty()) {
    const Result<std::wstring> temp = widen(std::exchange(temp_, {}));
    if (temp.ok()) ::DeleteFileW(temp->c_str());
  }
}

Result<> FileReplacement::write(std::string_view bytes) {
  if (native_ == -1) return failure_code(ERROR_INVALID_HANDLE, "cannot write " + quoted(temp_));
  const HANDLE out = reinterpret_cast<HANDLE>(native_);
  for (size_t off = 0; off < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(out, bytes.data() + off, chunk, &written, nullptr)) {
      Error error = failure_last("cannot write the new content of " + quoted(path_));
      _drop();
      return error;
    }
    off += written;
  }
  return {};
}

Result<> FileReplacement::commit() {
  if (native_ == -1) return failure_code(ERROR_INVALID_HANDLE, "cannot replace " + quoted(path_));
  const Result<> replaced = [&]() -> Result<> {
    const HANDLE out = reinterpret_cast<HANDLE>(std::exchange(native_, -1));
    if (!::FlushFileBuffers(out)) {
      Error error = failure_last("cannot flush the new content of " + quoted(path_));
      ::CloseHandle(out);
      return error;
    }
    if (!::CloseHandle(out))
      return failure_last("cannot close the new content of " + quoted(path_));
    const Result<std::wstring> temp = widen(temp_);
    const Result<std::wstring> wide = widen(path_);
    if (!temp.ok()) return temp.error();
    if (!wide.ok()) return wide.error();
    if (!::MoveFileExW(temp->c_str(), wide->c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return failure_last("cannot replace " + quoted(path_));
    }
    return {};
  }();
  if (!replaced.ok()) {
    _drop();
    return replaced;
  }
  temp_.clear();
  return {};
}

// ---- Stale temporaries and the list's lock ----

namespace {

using windows::attributes_of;
using windows::dispose;
using windows::entry_name;
using windows::is_reparse;
using windows::LIST;
using windows::listed_entry;
using windows::LOOK;
using windows::NO_FOLLOW;
using windows::NT_ACCESS_DENIED;
using windows::open_relative;
using windows::SHARE_ALL;

constexpr const char* COPY_TEMP_PREFIX = ".qorva-copy-";
constexpr size_t TEMP_TAIL = 12;  // what temporary_name adds

constexpr NTSTATUS NT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS NT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS NT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003AL);

Error failure_status(NTSTATUS status, const std::string& what) {
  return failure_code(::RtlNtStatusToDosError(status), what);
}

bool not_found(NTSTATUS status) {
  return status == NT_NAME_NOT_FOUND || status == NT_PATH_NOT_FOUND;
}

bool has_temp_form(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + TEMP_TAIL || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
}

std::string base_name(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The owner of what the handle holds (opened with READ_CONTROL) is one of `trusted`.
bool owner_is(HANDLE h, bool or_system) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<unsigned char> me = current_user_sid();
  bool ok = owner && !me.empty() && ::EqualSid(owner, me.data());
  if (!ok && or_system && owner) {
    ok = ::IsWellKnownSid(owner, WinLocalSystemSid) ||
         ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  }
  ::LocalFree(sd);
  return ok;
}

HANDLE raw(const Folder& folder) {
  return windows::handle_of(folder);
}

}  // namespace

std::string plain_file_name(const std::string& name) {
  return is_dos_device_name(name) ? "_" + name : name;
}

size_t remove_stale_temporaries(const std::string& path) {
  const Folder folder = Folder::open(parent_folder(path));
  const auto entries = tools::list_folder(folder);
  if (!entries) return 0;
  const std::string list_prefix = base_name(path) + ".";
  size_t removed = 0;
  for (const tools::FolderEntry& e : *entries) {
    if (e.kind != tools::EntryKind::other) continue;
    if (!has_temp_form(e.name, list_prefix) && !has_temp_form(e.name, COPY_TEMP_PREFIX)) continue;
    const auto wide = entry_name(e.name);
    Handle h;
    if (!wide || !NT_SUCCESS(open_relative(raw(folder), *wide, DELETE | READ_CONTROL | LOOK,
                                           NO_FOLLOW | FILE_NON_DIRECTORY_FILE, h))) {
      continue;
    }
    const auto attributes = attributes_of(h.get());
    if (!attributes || is_reparse(*attributes) || !owner_is(h.get(), false)) continue;
    if (dispose(h.get())) ++removed;
  }
  return removed;
}

Result<FileLock> FileLock::acquire(const std::string& path) {
  return _acquire(path, true);
}

Result<FileLock> FileLock::try_acquire(const std::string& path) {
  return _acquire(path, false);
}

Result<FileLock> FileLock::_acquire(const std::string& path, bool wait) {
  const Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return wide.error();
  Handle h(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h) return failure_last("cannot open the lock " + quoted(path));
  const auto attributes = attributes_of(h.get());
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !attributes || is_reparse(*attributes) ||
      (*attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return failure(std::errc::invalid_argument,
                   "cannot lock " + quoted(path) + ": not a regular file");
  }
  OVERLAPPED whole{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!::LockFileEx(h.get(), flags, 0, MAXDWORD, MAXDWORD, &whole)) {
    if (::GetLastError() == ERROR_LOCK_VIOLATION) {
      return failure(std::errc::resource_unavailable_try_again,
                     "cannot lock " + quoted(path) + ": another process holds it");
    }
    return failure_last("cannot lock " + quoted(path));
  }
  return FileLock(reinterpret_cast<intptr_t>(h.release()));
}

void FileLock::_release() noexcept {
  // Closing the handle lets go of its lock.
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = -1;
}

// ---- Held folders and files ----

namespace {

constexpr int MAX_LINK_HOPS = 40;

HANDLE raw(const HeldFolder& folder) {
  return raw(folder.folder());
}

// The identity RegularFile gives the same file.
Result<FileIdentity> identity_of(HANDLE h, const std::string& what) {
  const std::optional<FileIdentity> id = windows::identity_of(h);
  if (!id) return failure_last("cannot stat " + quoted(what));
  return *id;
}

Result<BY_HANDLE_FILE_INFORMATION> info_of(HANDLE h, const std::string& what) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return failure_last("cannot stat " + quoted(what));
  return info;
}

bool same_object(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

std::optional<DWORD> attributes_by_handle(HANDLE h) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return std::nullopt;
  return basic.FileAttributes;
}

bool set_attributes_by_handle(HANDLE h, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // zero times: left as they are
  basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

// A DACL change by handle, the attributes put back after it (see keeping_attributes).
bool set_dacl_by_handle(HANDLE h, SECURITY_INFORMATION what, PACL acl) {
  const auto attributes = attributes_by_handle(h);
  const bool ok =
      ::SetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
  if (attributes && attributes_by_handle(h) != attributes) set_attributes_by_handle(h, *attributes);
  return ok;
}

bool seal_by_handle(HANDLE h) {
  const OwnedAcl acl = owner_only_acl(OWNER_NO_EXECUTE, NO_INHERITANCE);
  return acl && set_dacl_by_handle(h, PROTECTED_DACL, acl.get());
}

// Back to what the folder it stands in hands down.
void unseal_by_handle(HANDLE h) {
  ACL empty{};
  if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return;
  set_dacl_by_handle(h, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, &empty);
}

// A second handle of the same file with the rights a seal needs; empty when they are refused.
Handle for_sealing(HANDLE h) {
  return Handle(::ReOpenFile(
      h, WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
      SHARE_ALL, 0));
}

// Renames what the handle holds to `name` in the folder `root`, never replacing anything. The
// native call, since the Win32 one makes a name relative to the working folder absolute (Wine).
DWORD rename_by_handle(HANDLE h, HANDLE root, const std::wstring& name) {
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) +
                                    name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = root;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buffer.size()),
                                                 FileRenameInformation);
  return NT_SUCCESS(status) ? 0 : ::RtlNtStatusToDosError(status);
}

bool is_taken(DWORD err) {
  return err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
}

// Deletes what the handle holds, its read-only attribute (which guards a name here) cleared
// first and set again when the delete fails. The error is left in GetLastError.
bool delete_by_handle(HANDLE h) {
  const auto attributes = attributes_by_handle(h);
  const bool read_only = attributes && (*attributes & FILE_ATTRIBUTE_READONLY);
  if (read_only) set_attributes_by_handle(h, *attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (dispose(h)) return true;
  const DWORD err = ::GetLastError();
  if (read_only) set_attributes_by_handle(h, *attributes);
  ::SetLastError(err);
  return false;
}

// A new, empty file of ours in `dir` under a temporary name whose form remove_stale_temporaries
// knows.
Result<Handle> new_file_in(HANDLE dir, std::wstring* temp_name, const std::string& what) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    Result<std::wstring> name = widen(temporary_name(COPY_TEMP_PREFIX));
    if (!name.ok()) return name.error();
    *temp_name = std::move(*name);
    Handle h;
    const NTSTATUS status = open_relative(
        dir, *temp_name,
        GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | READ_CONTROL | FILE_WRITE_ATTRIBUTES,
        FILE_NON_DIRECTORY_FILE, h, FILE_CREATE);
    if (NT_SUCCESS(status)) return h;
    if (status != NT_NAME_COLLISION) {
      return failure_status(status, "cannot create a file in " + quoted(what));
    }
  }
  return failure(std::errc::file_exists, "cannot create a file in " + quoted(what));
}

// Exactly `size` bytes of `in` from its start into `out`, hashed on the way. FileFault::changed
// when the file ends before or goes on after.
Result<Sha256Digest> copy_hashed(HANDLE in, HANDLE out, uint64_t size, const std::string& what) {
  Sha256 hash;
  std::vector<char> buffer(size_t(1) << 20);
  auto read_at = [&](uint64_t offset, DWORD want) -> Result<DWORD> {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(in, buffer.data(), want, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return DWORD{0};
      return failure_last("cannot read " + quoted(what));
    }
    return got;
  };
  for (uint64_t done = 0; done < size;) {
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(buffer.size(), size - done));
    const Result<DWORD> got = read_at(done, want);
    if (!got.ok()) return got.error();
    if (*got == 0) return changed(quoted(what) + " changed while it was copied");
    hash.update(buffer.data(), *got);
    for (DWORD off = 0; off < *got;) {
      DWORD written = 0;
      if (!::WriteFile(out, buffer.data() + off, *got - off, &written, nullptr)) {
        return failure_last("cannot write the copy of " + quoted(what));
      }
      off += written;
    }
    done += *got;
  }
  const Result<DWORD> past = read_at(size, 1);
  if (!past.ok()) return past.error();
  if (*past > 0) return changed(quoted(what) + " changed while it was copied");
  return hash.finish();
}

// copy_hashed of the file `info` describes, the copy (`target`) then given its times.
Result<Sha256Digest> copy_with_times(HANDLE in, HANDLE out, const BY_HANDLE_FILE_INFORMATION& info,
                                     const std::string& what, const std::string& target) {
  Result<Sha256Digest> digest =
      copy_hashed(in, out, (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow, what);
  if (!digest.ok()) return digest;
  if (!::SetFileTime(out, &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime)) {
    return failure_last("cannot set times of " + quoted(target));
  }
  return digest;
}

struct SplitPath {
  std::wstring root;  // an extended-length root: "\\?\C:\" or "\\?\UNC\server\share\"
  std::vector<std::wstring> parts;
};

// A path's root and its components as NT names take them ("." dropped, ".." taking the one
// before). A relative path is made whole first, as the system would.
Result<SplitPath> split_path(const std::string& path) {
  Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return wide.error();
  std::wstring w = std::move(*wide);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  SplitPath out;
  std::wstring rest;
  if (w.rfind(L"\\\\?\\UNC\\", 0) == 0) w = L"\\\\" + w.substr(8);
  if (w.rfind(L"\\\\?\\", 0) == 0) w = w.substr(4);
  if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\') {
    out.root = L"\\\\?\\" + w.substr(0, 3);
    rest = w.substr(3);
  } else if (w.rfind(L"\\\\", 0) == 0) {
    const size_t server = w.find(L'\\', 2);
    const size_t share = server == std::wstring::npos ? server : w.find(L'\\', server + 1);
    if (server == std::wstring::npos) {
      return failure(std::errc::invalid_argument, "cannot reach " + quoted(path));
    }
    out.root =
        L"\\\\?\\UNC\\" + w.substr(2, share == std::wstring::npos ? share : share - 2) + L"\\";
    rest = share == std::wstring::npos ? L"" : w.substr(share + 1);
  } else {
    std::wstring whole(32768, L'\0');
    const DWORD n =
        ::GetFullPathNameW(w.c_str(), static_cast<DWORD>(whole.size()), whole.data(), nullptr);
    if (n == 0 || n >= whole.size()) return failure_last("cannot reach " + quoted(path));
    whole.resize(n);
    if (whole.size() < 3 || whole[1] != L':') {
      return failure(std::errc::invalid_argument, "cannot reach " + quoted(path));
    }
    out.root = L"\\\\?\\" + whole.substr(0, 3);
    rest = whole.substr(3);
  }
  size_t start = 0;
  while (start <= rest.size()) {
    size_t cut = rest.find(L'\\', start);
    if (cut == std::wstring::npos) cut = rest.size();
    std::wstring part = rest.substr(start, cut - start);
    if (part == L"..") {
      if (!out.parts.empty()) out.parts.pop_back();
    } else if (!part.empty() && part != L".") {
      out.parts.push_back(std::move(part));
    }
    start = cut + 1;
  }
  return out;
}

Result<Handle> open_root(const std::wstring& root, const std::string& path) {
  for (const ACCESS_MASK access : {LIST, LOOK}) {
    Handle h(::CreateFileW(root.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h) return h;
    if (::GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  return failure_last("cannot reach folder " + quoted(path));
}

// One folder below `current`, never through a reparse point of another user's (see reach).
Result<Handle> open_subfolder(HANDLE current, const std::wstring& part, bool create, int& hops,
                              const std::string& path) {
  auto open = [&](ULONG options, Handle& out) {
    NTSTATUS status = NT_ACCESS_DENIED;
    for (const ACCESS_MASK access : {LIST | READ_CONTROL, LOOK | READ_CONTROL, LOOK}) {
      status = open_relative(current, part, access, FILE_DIRECTORY_FILE | options, out);
      if (status != NT_ACCESS_DENIED) break;
    }
    return status;
  };
  Handle next;
  NTSTATUS status = open(NO_FOLLOW, next);
  if (not_found(status) && create) {
    Handle made;
    const NTSTATUS made_status =
        open_relative(current, part, LIST, FILE_DIRECTORY_FILE, made, FILE_CREATE);
    if (!NT_SUCCESS(made_status) && made_status != NT_NAME_COLLISION) {
      return failure_status(made_status, "cannot create folder " + quoted(path));
    }
    status = open(NO_FOLLOW, next);
  }
  if (!NT_SUCCESS(status)) return failure_status(status, "cannot reach folder " + quoted(path));
  const auto attributes = attributes_of(next.get());
  if (!attributes || !(*attributes & FILE_ATTRIBUTE_DIRECTORY) || !is_reparse(*attributes)) {
    // A plain folder; or one the system reached through a link even when told not to (Wine's
    // view of a Linux link, which the listing marks): what it reached is taken.
    return next;
  }
  // A junction or a folder link, opened as itself: followed only when the user or the system
  // owns it, and only when the link is still the one looked at once it has been followed.
  const std::string shown = windows::narrow(part);
  if (!owner_is(next.get(), true)) {
    return failure(std::errc::too_many_symbolic_link_levels,
                   "cannot reach folder " + quoted(path) + ": the link " + quoted(shown) +
                       " on the way belongs to another user");
  }
  if (++hops > MAX_LINK_HOPS) {
    return failure(std::errc::too_many_symbolic_link_levels, "cannot reach " + quoted(path));
  }
  const Result<BY_HANDLE_FILE_INFORMATION> link = info_of(next.get(), path);
  if (!link.ok()) return link.error();
  Handle target;
  status = open(0, target);
  if (!NT_SUCCESS(status)) return failure_status(status, "cannot reach folder " + quoted(path));
  Handle again;
  bool same = NT_SUCCESS(open(NO_FOLLOW, again));
  if (same) {
    const Result<BY_HANDLE_FILE_INFORMATION> now = info_of(again.get(), path);
    if (!now.ok()) return now.error();
    same = same_object(*now, *link);
  }
  if (!same) {
    return failure(
        std::errc::too_many_symbolic_link_levels,
        "cannot reach folder " + quoted(path) + ": the link " + quoted(shown) + " changed");
  }
  return target;
}

}  // namespace

Result<HeldFolder> HeldFolder::open(const std::string& path) {
  const Result<std::wstring> wide = widen(path);
  if (!wide.ok()) return wide.error();
  for (const ACCESS_MASK access : {LIST, LOOK}) {
    Handle h(::CreateFileW(wide->c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
      if (::GetLastError() == ERROR_ACCESS_DENIED) continue;
      break;
    }
    const auto attributes = attributes_of(h.get());
    if (!attributes || !(*attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return failure(std::errc::not_a_directory, "cannot open folder " + quoted(path));
    }
    return HeldFolder(Folder(reinterpret_cast<std::intptr_t>(h.release())), path);
  }
  return failure_last("cannot open folder " + quoted(path));
}

Result<HeldFolder> HeldFolder::reach(const std::string& path, bool create) {
  if (path.empty()) return failure(std::errc::no_such_file_or_directory, "cannot reach folder ''");
  const Result<SplitPath> split = split_path(path);
  if (!split.ok()) return split.error();
  Result<Handle> current = open_root(split->root, path);
  if (!current.ok()) return current.error();
  int hops = 0;
  for (const std::wstring& part : split->parts) {
    Result<Handle> next = open_subfolder(current->get(), part, create, hops, path);
    if (!next.ok()) return next.error();
    *current = std::move(*next);
  }
  return HeldFolder(Folder(reinterpret_cast<std::intptr_t>(current->release())), path);
}

Result<HeldFolder> HeldFolder::reach_parent(const std::string& path, bool create,
                                            std::string* name) {
  *name = base_name(path);
  if (name->empty() || *name == "." || *name == "..") {
    return failure(std::errc::invalid_argument,
                   "cannot reach " + quoted(path) + ": it names no entry of a folder");
  }
  return reach(parent_folder(path), create);
}

bool HeldFolder::has(const std::string& name) const {
  const auto wide = entry_name(name);
  if (!wide) return false;
  Handle h;
  const NTSTATUS status = open_relative(raw(*this), *wide, LOOK, NO_FOLLOW, h);
  if (NT_SUCCESS(status)) return true;
  // A link whose target is gone may be seen in the listing alone.
  return !not_found(status) || listed_entry(raw(*this), *wide).has_value();
}

Result<> HeldFolder::remove(const std::string& name) const {
  const std::string what = join_path(path_, name);
  const auto wide = entry_name(name);
  if (!wide) return failure(std::errc::invalid_argument, "cannot delete " + quoted(what));
  Handle h;
  NTSTATUS status = NT_ACCESS_DENIED;
  for (const ACCESS_MASK access : {DELETE | LOOK | FILE_WRITE_ATTRIBUTES, DELETE | LOOK}) {
    status = open_relative(raw(*this), *wide, access, NO_FOLLOW | FILE_NON_DIRECTORY_FILE, h);
    if (status != NT_ACCESS_DENIED) break;
  }
  if (!NT_SUCCESS(status)) return failure_status(status, "cannot delete " + quoted(what));
  // A link the system followed regardless (Wine) would take its target with it.
  const auto listed = listed_entry(raw(*this), *wide);
  const auto attributes = attributes_of(h.get());
  if (listed && is_reparse(listed->attributes) && !(attributes && is_reparse(*attributes))) {
    return failure(std::errc::too_many_symbolic_link_levels,
                   "cannot delete " + quoted(what) + ": a link");
  }
  if (!delete_by_handle(h.get())) return failure_last("cannot delete " + quoted(what));
  return {};
}

Result<HeldFolder> HeldFolder::duplicate() const {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), raw(*this), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return failure_last("cannot hold folder " + quoted(path_));
  }
  return HeldFolder(Folder(reinterpret_cast<std::intptr_t>(copy)), path_);
}

Result<HeldFile> HeldFile::open_in(const HeldFolder& folder, const std::string& name) {
  const std::string what = join_path(folder.path(), name);
  auto link = [&] {
    return failure(std::errc::too_many_symbolic_link_levels,
                   "cannot open " + quoted(what) + ": a link");
  };
  auto not_regular = [&] {
    return failure(std::errc::invalid_argument,
                   "cannot open " + quoted(what) + ": not a regular file");
  };
  const auto wide = entry_name(name);
  if (!wide) {
    return failure(std::errc::invalid_argument,
                   "cannot open " + quoted(what) + ": not a file's name");
  }
  const auto listed = listed_entry(raw(folder), *wide);
  if (listed && is_reparse(listed->attributes)) return link();
  if (listed && (listed->attributes & FILE_ATTRIBUTE_DIRECTORY)) return not_regular();
  // As much as it grants of what a quarantine needs: reading, deleting, its attributes.
  Handle h;
  NTSTATUS status = NT_ACCESS_DENIED;
  for (const ACCESS_MASK access : {GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                                   GENERIC_READ | DELETE, GENERIC_READ, LOOK | READ_CONTROL}) {
    status = open_relative(raw(folder), *wide, access, FILE_NON_DIRECTORY_FILE | NO_FOLLOW, h);
    if (status != NT_ACCESS_DENIED) break;
  }
  if (!NT_SUCCESS(status)) {
    if (status == windows::NT_FILE_IS_A_DIRECTORY) return not_regular();
    return failure_status(status, "cannot open " + quoted(what));
  }
  const auto attributes = attributes_of(h.get());
  if (attributes && is_reparse(*attributes)) return link();
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !attributes ||
      (*attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return not_regular();
  }
  Result<FileIdentity> identity = identity_of(h.get(), what);
  if (!identity.ok()) return identity.error();
  Result<HeldFolder> held = folder.duplicate();
  if (!held.ok()) return held.error();
  HeldFile file;
  file.identity_ = *identity;
  file.native_ = reinterpret_cast<intptr_t>(h.release());
  file.folder_ = std::move(*held);
  file.name_ = name;
  return file;
}

void HeldFile::_close() noexcept {
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = -1;
}

void HeldFile::_reread_identity() {
  // When it cannot be read, the facts it had stand.
  if (const Result<FileIdentity> now = identity_of(reinterpret_cast<HANDLE>(native_), path());
      now.ok()) {
    identity_ = *now;
  }
}

Result<MoveRoad> HeldFile::quarantine_into(const HeldFolder& to, const std::string& name,
                                           const Sha256Digest* expected, bool) {
  const HANDLE h = reinterpret_cast<HANDLE>(native_);
  const std::string what = path();
  const std::string target = join_path(to.path(), name);
  const auto wide = entry_name(name);
  if (!wide) return failure(std::errc::invalid_argument, "cannot create " + quoted(target));
  const Result<BY_HANDLE_FILE_INFORMATION> facts = info_of(h, what);
  if (!facts.ok()) return facts.error();
  const BY_HANDLE_FILE_INFORMATION& info = *facts;
  const Result<FileIdentity> identity = identity_of(h, what);
  if (!identity.ok()) return identity.error();
  if (!same_content(*identity, identity_)) {
    return changed(quoted(what) + " changed since it was opened");
  }
  const Result<BY_HANDLE_FILE_INFORMATION> to_facts = info_of(raw(to), to.path());
  if (!to_facts.ok()) return to_facts.error();
  // Where the file will be held: taken before anything moves, so that nothing fails after.
  Result<HeldFolder> held_to = to.duplicate();
  if (!held_to.ok()) return held_to.error();
  // The file itself moves when it can be sealed where it lands (it is the user's own, whose
  // DACL no one else may set back, and the user may change it) and has its one name. The
  // handle is the file: the rename cannot take anything else.
  Handle dacl = for_sealing(h);
  if (dacl && owner_is(h, false) && info.nNumberOfLinks == 1 &&
      info.dwVolumeSerialNumber == to_facts->dwVolumeSerialNumber) {
    const DWORD err = rename_by_handle(h, raw(to), *wide);
    if (is_taken(err)) {
      return failure(std::errc::file_exists,
                     "cannot move " + quoted(what) + " to " + quoted(target));
    }
    if (err == 0) {
      if (!seal_by_handle(dacl.get())) {
        const DWORD seal_err = ::GetLastError();
        if (const auto back = entry_name(name_)) rename_by_handle(h, raw(folder_), *back);
        return failure_code(seal_err ? seal_err : ERROR_ACCESS_DENIED,
                            "cannot seal " + quoted(target));
      }
      _take(std::move(*held_to), name, MoveRoad::renamed, -1);
      return MoveRoad::renamed;
    }
    if (err != ERROR_NOT_SAME_DEVICE) {
      return failure_code(err, "cannot move " + quoted(what) + " to " + quoted(target));
    }
  }

  // A sealed copy of ours, made through the handles, then the original deleted by its handle.
  std::wstring temp;
  Result<Handle> out = new_file_in(raw(to), &temp, to.path());
  if (!out.ok()) return out.error();
  auto copy = [&]() -> Result<> {
    const Result<Sha256Digest> digest = copy_with_times(h, out->get(), info, what, target);
    if (!digest.ok()) return digest.error();
    if (expected && *digest != *expected) {
      return changed(quoted(what) + " changed since it was checked");
    }
    if (!seal_by_handle(out->get())) return failure_last("cannot seal " + quoted(target));
    if (!::FlushFileBuffers(out->get())) return failure_last("cannot flush " + quoted(target));
    const DWORD err = rename_by_handle(out->get(), raw(to), *wide);
    if (is_taken(err)) return failure(std::errc::file_exists, "cannot create " + quoted(target));
    if (err != 0) return failure_code(err, "cannot create " + quoted(target));
    if (!delete_by_handle(h)) return failure_last("cannot delete " + quoted(what));
    return {};
  };
  if (Result<> copied = copy(); !copied.ok()) {
    dispose(out->get());
    return copied.error();
  }
  const DWORD kept = info.dwFileAttributes & KEPT_ATTRIBUTES;
  if (kept) set_attributes_by_handle(out->get(), kept);
  _take(std::move(*held_to), name, MoveRoad::copied, reinterpret_cast<intptr_t>(out->release()));
  return MoveRoad::copied;
}

Result<MoveRoad> HeldFile::restore_into(const HeldFolder& to, const std::string& name) {
  const HANDLE h = reinterpret_cast<HANDLE>(native_);
  const std::string what = path();
  const std::string target = join_path(to.path(), name);
  const auto wide = entry_name(name);
  if (!wide) return failure(std::errc::invalid_argument, "cannot create " + quoted(target));
  Result<HeldFolder> held_to = to.duplicate();
  if (!held_to.ok()) return held_to.error();
  const DWORD err = rename_by_handle(h, raw(to), *wide);
  if (is_taken(err)) {
    return failure(std::errc::file_exists, "cannot move " + quoted(what) + " to " + quoted(target));
  }
  if (err == 0) {
    if (Handle dacl = for_sealing(h)) unseal_by_handle(dacl.get());
    _take(std::move(*held_to), name, MoveRoad::renamed, -1);
    return MoveRoad::renamed;
  }
  if (err != ERROR_NOT_SAME_DEVICE) {
    return failure_code(err, "cannot move " + quoted(what) + " to " + quoted(target));
  }

  // Another volume: a new file beside the name (which takes what its folder hands down),
  // given its name whole, then the quarantined copy deleted.
  const Result<BY_HANDLE_FILE_INFORMATION> facts = info_of(h, what);
  if (!facts.ok()) return facts.error();
  const BY_HANDLE_FILE_INFORMATION& info = *facts;
  std::wstring temp;
  Result<Handle> out = new_file_in(raw(to), &temp, to.path());
  if (!out.ok()) return out.error();
  auto copy = [&]() -> Result<> {
    const Result<Sha256Digest> digest = copy_with_times(h, out->get(), info, what, target);
    if (!digest.ok()) return digest.error();
    if (!::FlushFileBuffers(out->get())) return failure_last("cannot flush " + quoted(target));
    const DWORD named = rename_by_handle(out->get(), raw(to), *wide);
    if (is_taken(named)) return failure(std::errc::file_exists, "cannot create " + quoted(target));
    if (named != 0) return failure_code(named, "cannot create " + quoted(target));
    return {};
  };
  if (Result<> copied = copy(); !copied.ok()) {
    dispose(out->get());
    return copied.error();
  }
  const DWORD kept = info.dwFileAttributes & KEPT_ATTRIBUTES;
  if (kept) set_attributes_by_handle(out->get(), kept);
  const bool removed = delete_by_handle(h);
  const DWORD remove_err = ::GetLastError();
  const std::string left = what;
  _take(std::move(*held_to), name, MoveRoad::copied, reinterpret_cast<intptr_t>(out->release()));
  if (!removed) {
    return failure_code(remove_err,
                        "copied to " + quoted(target) + " but cannot delete " + quoted(left));
  }
  return MoveRoad::copied;
}

Result<> flush_moves(const std::vector<const HeldFile*>&) {
  // A rename by handle is in the volume's journal once it returns; copies were flushed whole.
  return {};
}

}  // namespace qorva
