#pragma once
// File operations of the quarantine: copies that keep what the original had, moves that never
// replace anything, and whole-file rewrites that a crash cannot leave half done. Each failure
// throws std::system_error whose what() names the operation, the path and the cause.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva {

// Something exists at the path (symbolic links followed).
bool path_exists(const std::string& path);
// A name is taken in its folder: anything at all there, a dangling link included.
bool name_taken(const std::string& path);
bool is_folder(const std::string& path);
uint64_t file_size(const std::string& path);

// What stands at a path, links followed, without opening it (a FIFO's open would block).
enum class PathKind { missing, regular, folder, other };
struct PathInfo {
  PathKind kind = PathKind::missing;
  uint64_t size = 0;  // for a regular file
};
PathInfo path_info(const std::string& path);

// Creates the folder and every missing parent; fine when it already is a folder.
void create_folders(const std::string& path);

struct CopyOptions {
  // Flushes the copy and its folder entry to disk before returning.
  bool durable = true;
};
// Copies a regular file to a new name (never replacing one): the content, the access and
// modification times and the permission bits (the write bits are the read-only state). The
// copy appears under its name only whole (it is written under a temporary name beside it); a
// copy that fails half way is removed.
void copy_file_keeping(const std::string& from, const std::string& to, CopyOptions options = {});

// Moves a lone regular file (one link, no setuid/setgid bits kept) to a free name on the same
// file system by a rename, flushing both folders: it keeps the content, the times and the
// write bits at no copying cost. Returns false, changing nothing, where that cannot be done
// (another file system, a folder that refuses the delete, a link, a file with other hard
// links); throws std::system_error(file_exists) when the name was taken meanwhile. A folder
// that may be changed but not read is flushed with its whole file system. When a flush fails
// the rename is undone and the error thrown, so a throw always leaves the file at `from`; only
// when the undo fails too is true returned, the file being at `to`.
bool move_file_if_same_volume(const std::string& from, const std::string& to);

// Moves a file to a name that must be free: a rename on one file system (both folders flushed,
// undone and thrown when that fails, as above), otherwise a durable copy and then the delete
// of the source. When only that last delete fails, the copy stays at `to` and the error is
// thrown.
void move_no_replace(const std::string& from, const std::string& to);

void remove_file(const std::string& path);
// Deletes a file its owner means to be rid of (a store's own copy, the source a move left
// behind) even where it is marked read-only, which guards a file's name on Windows alone; the
// mark stays when the delete fails.
void remove_own_file(const std::string& path);

// A quarantined copy is kept harmless: readable and writable by its owner alone, never
// executable. On Linux `seal_file` records the file's permission bits with it (an extended
// attribute, so the list file's format stays as it is) and sets 0600; `sealed_mode` reads them
// back (absent when none were recorded); `unseal_file` gives a restored file its bits back
// without setuid and setgid (as it is when none were recorded). On Windows the seal is a DACL
// that grants the owner all but execution, the copy keeping its attributes itself (nothing is
// recorded), and the unseal lets the file take what its new folder hands down. Best effort:
// they never throw.
void seal_file(const std::string& path);
std::optional<uint32_t> sealed_mode(const std::string& path);
void unseal_file(const std::string& path, std::optional<uint32_t> mode);
// Makes a folder the owner's alone (0700; on Windows a protected DACL of the user alone).
void make_private_folder(const std::string& path);

// Replaces the file's content whole: a temporary file in the same folder, flushed, renamed over
// the old one, and the folder flushed, so the file is always either the old or the new one.
// A throw means the old content is still there. Once the new content is in place a failing
// folder flush is not reported: the next flush of that folder makes the rename durable.
void write_file_atomic(const std::string& path, std::string_view content);

// The folder part of a path ("." for a bare name).
std::string parent_folder(const std::string& path);

}  // namespace qorva
