// The Windows road: ReadDirectoryChangesW over each folder's tree, one overlapped read per
// folder always in flight, so nothing happens between two reads unseen; a read the system could
// not fit in its buffer is told as a rescan of that folder. Windows has no close notice: a
// file written is told as closed_written and opened with open_when_written, which waits for its
// writer to let go.
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_events.h"
#include "platform/file_events_detail.h"
#include "platform/install_paths.h"
#include "platform/system_info.h"
#include "platform/windows/nt_files.h"
#include "platform/windows/wide_text.h"

namespace qorva {
namespace {

using windows::Handle;

constexpr DWORD NOTIFY_FILTER =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr DWORD BUFFER_BYTES = 64 * 1024;  // the most a read over the network may ask for

struct WatchedFolder {
  std::string path;
  Handle folder;
  Handle done;  // the overlapped read's event
  OVERLAPPED overlapped{};
  std::unique_ptr<DWORD[]> buffer{new DWORD[BUFFER_BYTES / sizeof(DWORD)]};
  bool reading = false;
};

class DirectoryChangesWatch final : public FileWatch {
 public:
  DirectoryChangesWatch(Handle wake, std::vector<std::string> roots, std::vector<FileEvent> first)
      : wake_(std::move(wake)), roots_(std::move(roots)), pending_(std::move(first)) {
    for (const std::string& root : roots_) _open(root);
  }
  ~DirectoryChangesWatch() override {
    for (auto& f : folders_) {
      if (!f->reading) continue;
      ::CancelIoEx(f->folder.get(), &f->overlapped);
      DWORD bytes = 0;
      ::GetOverlappedResult(f->folder.get(), &f->overlapped, &bytes, TRUE);
    }
  }

  std::vector<FileEvent> wait(const std::stop_token& stop,
                              std::chrono::milliseconds limit) override {
    if (!pending_.empty()) return std::move(pending_);
    if (stop.stop_requested()) return {};
    std::vector<HANDLE> handles{wake_.get()};
    std::vector<WatchedFolder*> by_index{nullptr};
    for (auto& f : folders_) {
      if (!f->reading) continue;
      handles.push_back(f->done.get());
      by_index.push_back(f.get());
    }
    const DWORD timeout = limit.count() < 0 || limit.count() >= INFINITE
                              ? INFINITE
                              : static_cast<DWORD>(limit.count());
    const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                             FALSE, timeout);
    if (r < WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + handles.size()) return {};
    if (r == WAIT_OBJECT_0) return std::move(pending_);  // woken; the event resets itself
    // Every folder whose read is done, not only the first: one busy folder cannot starve others.
    for (size_t i = 1; i < handles.size(); ++i) {
      if (::WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) _finish(*by_index[i]);
    }
    return std::move(pending_);
  }

  void wake() override { ::SetEvent(wake_.get()); }

  std::vector<std::string> folders() const override { return roots_; }

 private:
  void _open(const std::string& path) {
    // One wait takes so many handles, the wake event among them.
    if (folders_.size() + 1 >= MAXIMUM_WAIT_OBJECTS) {
      pending_.push_back(file_events_detail::problem(
          path, "not watched: more folders than one wait takes (" + path + ")"));
      return;
    }
    auto f = std::make_unique<WatchedFolder>();
    f->path = path;
    const Result<std::wstring> wide = windows::widen(path);
    if (!wide.ok()) {
      pending_.push_back(file_events_detail::problem(
          path, "cannot watch " + path + ": " + wide.error().message()));
      return;
    }
    const std::wstring system = windows::system_path(*wide);
    f->folder = Handle(::CreateFileW(system.c_str(), FILE_LIST_DIRECTORY, windows::SHARE_ALL,
                                     nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    f->done = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!f->folder || !f->done) {
      pending_.push_back(
          file_events_detail::problem(path, windows::last_failure("cannot watch", path).message()));
      return;
    }
    f->overlapped.hEvent = f->done.get();
    if (!_read(*f)) return;
    folders_.push_back(std::move(f));
  }

  bool _read(WatchedFolder& f) {
    ::ResetEvent(f.done.get());
    if (!::ReadDirectoryChangesW(f.folder.get(), f.buffer.get(), BUFFER_BYTES, TRUE, NOTIFY_FILTER,
                                 nullptr, &f.overlapped, nullptr)) {
      f.reading = false;
      pending_.push_back(file_events_detail::problem(
          f.path, windows::last_failure("cannot watch", f.path).message()));
      return false;
    }
    f.reading = true;
    return true;
  }

  void _finish(WatchedFolder& f) {
    DWORD bytes = 0;
    const BOOL done = ::GetOverlappedResult(f.folder.get(), &f.overlapped, &bytes, FALSE);
    const DWORD err = done ? ERROR_SUCCESS : ::GetLastError();
    f.reading = false;
    if (!done && err != ERROR_NOTIFY_ENUM_DIR) {
      // The folder went away (or the volume did): said once, its watch ends.
      pending_.push_back(file_events_detail::problem(
          f.path, "watched folder lost: " + f.path + ": " +
                      std::error_code(static_cast<int>(err), std::system_category()).message()));
      return;
    }
    if (!done || bytes == 0) {
      // More happened than the buffer held: the system kept none of it.
      FileEvent e;
      e.kind = FileEventKind::rescan_needed;
      e.path = f.path;
      pending_.push_back(std::move(e));
    } else {
      _take(f, bytes);
    }
    _read(f);
  }

  void _take(const WatchedFolder& f, DWORD bytes) {
    const auto* base = reinterpret_cast<const char*>(f.buffer.get());
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      FileEvent e;
      bool tell = true;
      switch (info->Action) {
        case FILE_ACTION_ADDED:  // made here, or moved in from outside the folder
        case FILE_ACTION_RENAMED_NEW_NAME:
          e.kind = FileEventKind::moved_in;
          break;
        case FILE_ACTION_MODIFIED:
          e.kind = FileEventKind::closed_written;
          break;
        default:
          tell = false;  // a name that went: nothing to check
          break;
      }
      if (tell && !name.empty()) {
        const bool ends = f.path.back() == '\\' || f.path.back() == '/';
        e.path = f.path + (ends ? "" : "\\") + windows::narrow(name);
        pending_.push_back(std::move(e));
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }

  Handle wake_;
  const std::vector<std::string> roots_;
  std::vector<std::unique_ptr<WatchedFolder>> folders_;
  std::vector<FileEvent> pending_;
};

Error not_here(const char* what) {
  return Error::of(std::errc::not_supported, std::string(what) + " (fanotify is Linux's)");
}

}  // namespace

Result<std::unique_ptr<FileWatch>> watch_folders(const std::vector<std::string>& folders,
                                                 const WatchOptions& options) {
  Handle wake(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!wake) return windows::last_failure("CreateEventW");
  return std::unique_ptr<FileWatch>(std::make_unique<DirectoryChangesWatch>(
      std::move(wake), scoped_folders(folders, options.scope),
      file_events_detail::out_of_scope(folders, options.scope)));
}

Result<std::unique_ptr<FileWatch>> watch_mounts(const std::vector<std::string>&,
                                                const WatchOptions&) {
  return not_here("mount notices");
}

Result<std::unique_ptr<FileWatch>> watch_execs(const std::vector<std::string>&,
                                               const WatchOptions&) {
  return not_here("exec permission requests");
}

std::string downloads_folder() {
  PWSTR folder = nullptr;
  const HRESULT r = ::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder);
  std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(folder, &::CoTaskMemFree);
  if (FAILED(r) || !folder) return {};
  return windows::narrow(folder);
}

Result<RegularFile> open_when_written(const std::string& path, std::chrono::milliseconds patience) {
  const Result<std::wstring> wide = windows::widen(path);
  if (!wide.ok()) return Error::of(wide.error().code(), "cannot open " + path);
  const std::wstring system = windows::system_path(*wide);
  const auto end = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    // No write sharing: the open fails while a writer holds the file, and no writer can open
    // it while it is read.
    HANDLE h = ::CreateFileW(system.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h != INVALID_HANDLE_VALUE) return RegularFile::adopt(reinterpret_cast<intptr_t>(h), path);
    const DWORD err = ::GetLastError();
    const auto now = std::chrono::steady_clock::now();
    if (err != ERROR_SHARING_VIOLATION || now >= end) {
      return Error::of(std::error_code(static_cast<int>(err), std::system_category()),
                       "cannot open " + path);
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, end - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

std::vector<std::string> local_mounts() {
  std::vector<std::string> out;
  try {
    for (const Partition& p : disk_partitions()) {
      if (p.opts.find(",fixed") != std::string::npos) out.push_back(p.mount_point);
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace qorva
