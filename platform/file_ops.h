#pragma once
// File operations of the quarantine: copies that keep what the original had, moves that never
// replace anything, and whole-file rewrites that a crash cannot leave half done. A failure is
// an Error whose message names the operation, the path and the cause.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/digest.h"
#include "platform/file_fault.h"
#include "platform/file_identity.h"
#include "platform/folder.h"
#include "platform/result.h"

namespace qorva {

// These look at a path of any length, also past what the system takes at once.
// Something exists at the path (symbolic links followed).
bool path_exists(const std::string& path);
// A name is taken in its folder: anything at all there, a dangling link included.
bool name_taken(const std::string& path);
bool is_folder(const std::string& path);
Result<uint64_t> file_size(const std::string& path);

// What stands at a path, links followed, without opening it (a FIFO's open would block).
enum class PathKind { missing, regular, folder, other };
struct PathInfo {
  PathKind kind = PathKind::missing;
  uint64_t size = 0;  // for a regular file
};
PathInfo path_info(const std::string& path);

// Creates the folder and every missing parent; fine when it already is a folder.
Result<> create_folders(const std::string& path);

struct CopyOptions {
  // Flushes the copy and its folder entry to disk before returning.
  bool durable = true;
};
// Copies a regular file to a new name (never replacing one): the content, the access and
// modification times and the permission bits (the write bits are the read-only state). The
// copy appears under its name only whole (it is written under a temporary name beside it); a
// copy that fails half way is removed.
Result<> copy_file_keeping(const std::string& from, const std::string& to,
                           CopyOptions options = {});

// Moves a lone regular file (one link, no setuid/setgid bits kept) to a free name on the same
// file system by a rename, flushing both folders: it keeps the content, the times and the
// write bits at no copying cost. Gives false, changing nothing, where that cannot be done
// (another file system, a folder that refuses the delete, a link, a file with other hard
// links), and errc::file_exists when the name was taken meanwhile. A folder that may be
// changed but not read is flushed with its whole file system. When a flush fails the rename
// is undone and the error given, so an error always leaves the file at `from`; only when the
// undo fails too is true given, the file being at `to`.
Result<bool> move_file_if_same_volume(const std::string& from, const std::string& to);

// Moves a file to a name that must be free: a rename on one file system (both folders flushed,
// undone with an error when that fails, as above), otherwise a durable copy and then the
// delete of the source. When only that last delete fails, the copy stays at `to` and the error
// is given.
Result<> move_no_replace(const std::string& from, const std::string& to);

Result<> remove_file(const std::string& path);
// Deletes a file its owner means to be rid of (a store's own copy, the source a move left
// behind) even where it is marked read-only, which guards a file's name on Windows alone; the
// mark stays when the delete fails.
Result<> remove_own_file(const std::string& path);

// A quarantined copy is kept harmless: readable and writable by its owner alone, never
// executable. On Linux `seal_file` records the file's permission bits with it (an extended
// attribute, so the list file's format stays as it is) and sets 0600; `sealed_mode` reads them
// back (absent when none were recorded); `unseal_file` gives a restored file its bits back
// without setuid and setgid (as it is when none were recorded). On Windows the seal is a DACL
// that grants the owner all but execution, the copy keeping its attributes itself (nothing is
// recorded), and the unseal lets the file take what its new folder hands down. Best effort:
// nothing is reported.
void seal_file(const std::string& path);
std::optional<uint32_t> sealed_mode(const std::string& path);
void unseal_file(const std::string& path, std::optional<uint32_t> mode);
// Makes a folder the owner's alone (0700; on Windows a protected DACL of the user alone).
void make_private_folder(const std::string& path);

// Replaces the file's content whole: a temporary file in the same folder, flushed, renamed over
// the old one, and the folder flushed, so the file is always either the old or the new one.
// An error means the old content is still there. Once the new content is in place a failing
// folder flush is not reported: the next flush of that folder makes the rename durable.
// The file is readable by everyone (written by its owner alone), or with `owner_only` by its
// owner alone (0600; on Windows a protected DACL of the user alone) from its first byte on.
enum class FileAccess { usual, owner_only };
Result<> write_file_atomic(const std::string& path, std::string_view content,
                           FileAccess access = FileAccess::usual);

// Makes the entries of a folder (names made, renamed or removed in it) durable. On Windows,
// where the file system journals its folders itself, there is nothing to do.
Result<> flush_folder(const std::string& path);

// Adds the bytes at the end of the file in one write, so records of one process never
// interleave. A missing file is made for its owner alone (0600; on Windows a protected DACL of
// the user alone); on Linux a link at the name is never followed.
Result<> append_to_file(const std::string& path, std::string_view bytes);

// A file's new content written in pieces (a download): under a temporary name beside the file
// until commit() flushes it and renames it over the file, as write_file_atomic does. Dropped
// without a commit, or after a failed write or commit, the temporary goes and the file is as
// it was.
class FileReplacement {
 public:
  static Result<FileReplacement> begin(const std::string& path,
                                       FileAccess access = FileAccess::usual);
  ~FileReplacement();
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  Result<> write(std::string_view bytes);
  Result<> commit();

 private:
  FileReplacement(intptr_t native, std::string path, std::string temp)
      : native_(native), path_(std::move(path)), temp_(std::move(temp)) {}
  void _drop() noexcept;
  intptr_t native_ = -1;  // the descriptor, or the HANDLE on Windows; -1 once closed
  std::string path_;
  std::string temp_;  // empty once renamed or removed
};

// The folder part of a path ("." for a bare name).
std::string parent_folder(const std::string& path);

// A name for a file of our own made from `name` that every call of this system takes for a
// plain file's name: on Windows a device's name (CON, aux.exe, COM1.txt ...) gets a leading
// "_"; on Linux the name as it is.
std::string plain_file_name(const std::string& name);

// Removes what a process killed while writing with write_file_atomic(path) left behind, and
// the temporaries of copies into the same folder: regular files of this user whose names have
// exactly the temporaries' form. Returns how many went. Only for a folder no other process
// writes into at the time (the caller holds the folder's lock).
size_t remove_stale_temporaries(const std::string& path);

// An exclusive advisory lock on a lock file (made when missing, never through a link), held
// for the object's life: flock on Linux, LockFileEx on Windows. Waits for another holder.
class FileLock {
 public:
  // Fails when the file cannot be opened or locked.
  static Result<FileLock> acquire(const std::string& path);
  // Does not wait: errc::resource_unavailable_try_again while another holds it.
  static Result<FileLock> try_acquire(const std::string& path);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(intptr_t native) : native_(native) {}
  static Result<FileLock> _acquire(const std::string& path, bool wait);
  void _release() noexcept;
  intptr_t native_ = -1;  // the descriptor, or the HANDLE on Windows
};

// ---- Acting on the file itself, not on its name ----
// A name can be swapped for a link or another file between a check and what follows it. What
// the quarantine does, it does through handles: the folder held open, the file held open and
// compared with what the check read, and every move confirmed to have moved that very file.
// A file found swapped or changed is FileFault::changed.

// A folder held open: what is done through it is done in that very folder, whatever its path
// names later.
class HeldFolder {
 public:
  HeldFolder() = default;
  // Our own folder (the quarantine), its path followed as given, links and all.
  static Result<HeldFolder> open(const std::string& path);
  // The folder at `path` reached one component at a time from the root (from the working
  // folder for a relative path), never through a link that another user could have made: a
  // link is followed only when root (on Windows the system or the administrators) or this
  // process's user owns it. With `create`, missing folders are made on the way, the same way.
  // An error names the path; a link refused gives errc::too_many_symbolic_link_levels.
  static Result<HeldFolder> reach(const std::string& path, bool create);
  // The folder that holds `path`, reached the same way, with the path's last component (as
  // this system splits a path) in *name. errc::invalid_argument for a path that names no
  // entry (a root, a trailing "." or "..").
  static Result<HeldFolder> reach_parent(const std::string& path, bool create, std::string* name);

  bool is_open() const { return folder_.is_open(); }
  const std::string& path() const { return path_; }
  // Anything under the name (a dangling link too).
  bool has(const std::string& name) const;
  // Deletes a non-folder entry (a link as itself, never its target), read-only or not.
  Result<> remove(const std::string& name) const;
  // The same folder, held by a second handle.
  Result<HeldFolder> duplicate() const;
  const Folder& folder() const { return folder_; }

 private:
  HeldFolder(Folder folder, std::string path)
      : folder_(std::move(folder)), path_(std::move(path)) {}
  friend class HeldFile;
  Folder folder_;
  std::string path_;
};

// How a file reached its new place.
enum class MoveRoad {
  renamed,  // the file itself, by a rename
  copied,   // a new file of ours with its content; the original removed
};

// A regular file held open with the folder it stands in. Moves keep hold of it: afterwards the
// object holds the file at its new place (for a copy, the new file).
class HeldFile {
 public:
  // The regular file at `path`: its folder reached as HeldFolder::reach does (nothing made),
  // the file itself never through a link, and nothing else opened (no FIFO's open can block).
  // Errors: errc::no_such_file_or_directory when nothing is there,
  // errc::too_many_symbolic_link_levels for a link, errc::invalid_argument for anything else
  // that is no regular file.
  static Result<HeldFile> open(const std::string& path);
  // The regular file `name` in `folder`, the same way.
  static Result<HeldFile> open_in(const HeldFolder& folder, const std::string& name);
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  // As read from the handle when it was opened or last moved.
  const FileIdentity& identity() const { return identity_; }
  // Where it stands now, for messages.
  std::string path() const;

  // Quarantines it: moves it into `to` under `name`, never replacing anything, and seals it
  // there (its owner's alone to read and write, never executable; on Linux its permission bits
  // recorded with it). The file itself is renamed when it lies on the same volume, is ours and
  // has no other hard link, and the rename is confirmed to have moved this very file; otherwise
  // a sealed copy of ours is made through the handle, its bytes compared with `expected` when
  // given, flushed, and the original removed. `flush` flushes the folders of a rename too
  // (flush_moves does it for many at once). Errors: errc::file_exists when the name is taken,
  // FileFault::changed when the file at the name is not this one or changed since it was
  // opened; every error leaves the original where it was and nothing of it in `to` (when the
  // original cannot be removed after a copy, the copy goes again and the error is given).
  Result<MoveRoad> quarantine_into(const HeldFolder& to, const std::string& name,
                                   const Sha256Digest* expected = nullptr, bool flush = true);
  // Restores it: moves it into `to` as `name`, never replacing anything, and unseals it (on
  // Linux the recorded bits come back without setuid and setgid; on Windows it takes what its
  // new folder hands down). A rename where the volume allows, else a new file written beside
  // the name, flushed and linked in, and the quarantined one removed: when only that removal
  // fails, the file stands at `name`, this object holds it, and the error is given.
  // errc::file_exists when the name is taken.
  Result<MoveRoad> restore_into(const HeldFolder& to, const std::string& name);

 private:
  HeldFile() = default;
  void _close() noexcept;
  // After a move: held at its new place, `to` being a handle of its own of the folder it went
  // to (for a copy, the new file's handle).
  void _take(HeldFolder to, const std::string& name, MoveRoad road, intptr_t new_native);
  void _reread_identity();

  intptr_t native_ = -1;  // the descriptor, or the HANDLE on Windows
  HeldFolder folder_;     // where it stands
  HeldFolder from_;       // where it stood before the last move (empty before any)
  std::string name_;
  FileIdentity identity_;
  friend Result<> flush_moves(const std::vector<const HeldFile*>& files);
};

// Makes the moves of these files durable: every folder they left or entered flushed once.
Result<> flush_moves(const std::vector<const HeldFile*>& files);

}  // namespace qorva
