#pragma once
// Files as they arrive: the system tells of a file written and closed, moved in or made in a
// set of folders, and (Linux, with the rights) asks before a program on them starts. The
// roads: inotify over the folders' trees, fanotify on the local mounts the folders are on
// (notices, and exec permission requests answered allow or deny), and on Windows
// ReadDirectoryChangesW over each folder's tree.
// Safety seam: when QORVA_WATCH_SCOPE names folders (separated as PATH separates them), every
// watch and every mark is limited to those folders, and fanotify marks only a mount or a file
// system whose mount point lies inside one of them; nothing else is watched or marked, and an
// exec request outside them is allowed at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_chunks.h"
#include "platform/file_identity.h"
#include "platform/result.h"

namespace qorva {

enum class FileEventKind {
  // A file open for writing was closed. Windows tells no close: there, a file was written
  // and may still be open, so open it with open_when_written.
  closed_written,
  // A file was moved or renamed to `path`; also a file found in a folder that appeared. On
  // Windows also a name made there, which the system does not tell from a move, and it may
  // name a folder.
  moved_in,
  created,          // a name was made at `path` (a file being written may follow); Linux only
  exec_permission,  // a program at `path` is about to start: `request` must be answered
  // Notices below `path` were lost (the system's queue overflowed): look at it afresh. The
  // watch itself is whole again when this is told.
  rescan_needed,
  problem,  // a watch could not be set, was lost or left something out: `problem` says
};

class ExecRequest;

struct FileEvent {
  FileEventKind kind = FileEventKind::closed_written;
  // The native path (UTF-8 on Windows), of any length and any bytes the system allows in names.
  // Empty where the system could not name the file (then `problem` says why).
  std::string path;
  // What went wrong, for `problem` (and a path that could not be named): a text for the log.
  std::string problem;
  // The process that acted, where the system tells it (fanotify); 0 when unknown.
  int pid = 0;
  // For exec_permission: the request. Answered allow when dropped unanswered.
  std::shared_ptr<ExecRequest> request;
};

// A program the kernel is about to start, held until answered. The file is the one the kernel
// is about to run, read through the request's own descriptor, never looked up again by name.
class ExecRequest {
 public:
  class Channel;  // the backend's answering side
  ExecRequest(std::shared_ptr<Channel> channel, intptr_t native, RegularFile file);
  ~ExecRequest();  // answers allow when not answered yet
  ExecRequest(const ExecRequest&) = delete;
  ExecRequest& operator=(const ExecRequest&) = delete;

  // The file to check; its identity() is the one the kernel runs.
  RegularFile& file() { return file_; }
  // Answers the request; only the first answer counts (also against a close that allowed every
  // pending request). True when this call gave the answer.
  bool allow() { return _answer(true); }
  bool deny() { return _answer(false); }
  bool answered() const;

 private:
  bool _answer(bool allow);

  std::shared_ptr<Channel> channel_;
  intptr_t native_;  // the backend's own reference for the answer
  RegularFile file_;
};

// The side that answers the kernel: it holds each pending request until it is answered once.
class ExecRequest::Channel {
 public:
  virtual ~Channel() = default;
  // Gives the answer to the pending request `native`; false when it was answered already.
  virtual bool answer(intptr_t native, bool allow) = 0;
  virtual bool pending(intptr_t native) const = 0;
};

// One watch over a set of folders. Its owner's thread waits for batches; another thread may
// stop it (request the stop, then wake()). Closing it (destroying it) ends every watch and
// answers every exec request still pending allow, so no program is left waiting.
class FileWatch {
 public:
  virtual ~FileWatch() = default;
  // Waits until something happened, the limit passed or `stop` was requested and wake()
  // called; the events in the order the system gave them, empty at a stop or the limit.
  virtual std::vector<FileEvent> wait(const std::stop_token& stop,
                                      std::chrono::milliseconds limit) = 0;
  // Ends a wait whose stop was requested. Safe from any thread.
  virtual void wake() = 0;
  // The folders actually watched (after the scope), for the caller's log.
  virtual std::vector<std::string> folders() const = 0;
};

// The folders QORVA_WATCH_SCOPE names; absent when unset. A set value that names no folder
// (empty items only) limits to nothing at all, so nothing is watched.
std::optional<std::vector<std::string>> watch_scope_from_env();
// The same from the variable's value: absent for null, the non-empty items otherwise.
std::optional<std::vector<std::string>> parse_watch_scope(const char* value);
// The folders of `folders` as the scope limits them: each folder inside a scope folder stays;
// for a folder that holds scope folders, those scope folders; nothing else. Without a scope,
// the folders as given. Paths are compared as given (no links resolved, case counts), by whole
// names; each comes once, without separators at its end.
std::vector<std::string> scoped_folders(const std::vector<std::string>& folders,
                                        const std::optional<std::vector<std::string>>& scope);
// Whether `path` is `folder` or lies below it, by whole names.
bool path_within(std::string_view path, std::string_view folder);

struct WatchOptions {
  // The folders the seam allows; by default what QORVA_WATCH_SCOPE names (absent: no limit).
  std::optional<std::vector<std::string>> scope = watch_scope_from_env();
  // inotify: the number of watches to allow at most; by default the system's
  // (/proc/sys/fs/inotify/max_user_watches). Reaching it is said once, as a problem.
  std::optional<size_t> watch_limit;
};

// Files written and closed, moved in and folders made in the trees of `folders` (inotify on
// Linux, each new folder watched as it appears and a removed one dropped; ReadDirectoryChangesW
// on Windows, an overflow told as rescan_needed). A folder that cannot be watched is a problem
// event, not a failure; an error only when no watch at all can be had.
Result<std::unique_ptr<FileWatch>> watch_folders(const std::vector<std::string>& folders,
                                                 const WatchOptions& options = {});

// fanotify notices (closed after write; moved in and created where the kernel reports names)
// on the local mounts that hold `folders`, only for files below those folders. Mounts left out
// (network and pseudo file systems, outside the scope) are told as problem events. Linux with
// CAP_SYS_ADMIN only; elsewhere an error (std::errc::not_supported).
Result<std::unique_ptr<FileWatch>> watch_mounts(const std::vector<std::string>& folders,
                                                const WatchOptions& options = {});

// fanotify exec permission requests on the local mounts that hold `folders`: each event carries
// its request; a program outside the folders is allowed at once. Linux with CAP_SYS_ADMIN only.
// Every exec on those mounts waits for its answer: the threads that wait and answer must never
// start a program there themselves, and an answer must come in bounded time.
Result<std::unique_ptr<FileWatch>> watch_execs(const std::vector<std::string>& folders,
                                               const WatchOptions& options = {});

// The user's Downloads folder: on Linux XDG_DOWNLOAD_DIR from "$XDG_CONFIG_HOME/user-dirs.dirs"
// (XDG_CONFIG_HOME absolute, else "$HOME/.config"), else "$HOME/Downloads"; on Windows the
// Downloads known folder. Empty when there is none to name (no HOME, no known folder).
std::string downloads_folder();

// This system's watch of folders as the page names it, and whether its kernel can hold an exec
// until it is answered (fanotify's permission events).
#ifdef _WIN32
inline constexpr const char* FOLDER_WATCH_ROAD = "windows";
inline constexpr bool KERNEL_HOLDS_EXECS = false;
#else
inline constexpr const char* FOLDER_WATCH_ROAD = "inotify";
inline constexpr bool KERNEL_HOLDS_EXECS = true;
#endif
// XDG_DOWNLOAD_DIR from a user-dirs.dirs text, "$HOME/" expanded with `home`; absent when the
// file does not set it to an absolute path or a "$HOME/..." one.
std::optional<std::string> parse_user_dirs_download(std::string_view text, std::string_view home);

// Opens a file another program may still be writing, without sharing it for writing (Windows:
// a sharing violation is retried with a growing pause until `patience` has passed). On Linux,
// which has no such sharing, it is RegularFile::open.
Result<RegularFile> open_when_written(const std::string& path, std::chrono::milliseconds patience);

// The local mounts a full scan covers, as folders to watch: on Linux the mount points of the
// mount table but network, FUSE and pseudo file systems (sorted, each once); on
// Windows each fixed drive's root. Empty when the table cannot be read.
std::vector<std::string> local_mounts();
// Whether a Linux file system type is one the protection leaves out (network, FUSE, pseudo).
bool left_out_file_system(std::string_view fstype);

}  // namespace qorva
