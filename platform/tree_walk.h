#pragma once
// A top-down walk of a folder tree, depth first, in listing order: each folder's own entries
// first, then each of its subfolders in turn. It never follows a link to a folder and never
// enters a folder twice, so neither a link loop nor a link into another tree can make it run
// forever or take it out of its root. Each folder is opened relative to its parent's handle,
// never by a path looked up again, so depth has no limit: a tree far deeper than any path the
// system takes is walked whole, with a bounded number of folders held open.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder.h"

namespace qorva {

// Gets every entry below the root that is not a folder (links to files, other files and
// dangling links included), with its path (the folder's path joined with the name) and name.
// Returns false to end the walk.
using WalkVisitor = std::function<bool(const std::string& path, std::string_view name)>;
// Asked before each entry; true ends the walk.
using WalkCancelled = std::function<bool()>;

struct WalkOptions {
  // Names that begin with "." are neither handed on nor entered.
  bool skip_dot_names = true;
  // Folders that are not entered, as the walk forms their paths (root joined with names).
  std::vector<std::string> skip_folders;
  // When set, asked of every folder below the root before it is entered, with its path as the
  // walk forms it; true: it is not entered.
  std::function<bool(const std::string& path)> skip_folder;
  // When set, gets the links to anything but a folder (dangling ones too), which then do not
  // reach the visitor: for walks that do not follow them. Returns false to end the walk.
  WalkVisitor on_link;
  // When set, told of every folder below the root that stands there but could not be opened
  // or listed (its whole subtree unwalked); one that is gone by then is not told.
  std::function<void(const std::string& path)> on_unlisted;
  // With skip_dot_names, when set: told of every entry left out for its dot name (a folder
  // once, nothing below it).
  std::function<void(const std::string& path)> on_dot_name;
  // Folders never listed, by identity (however the caller named them), each told to
  // on_excluded when the walk meets it.
  std::vector<FolderKey> excluded;
  std::function<void(const std::string& path)> on_excluded;
};

// Walks below root; the root itself is entered even when it is a link (the caller named it).
// Folders that cannot be listed are passed over. False when the root cannot be listed.
bool walk_tree(const std::string& root, const WalkOptions& options, const WalkVisitor& visit,
               const WalkCancelled& cancelled = {});

// The root of a full scan ("/" on Linux, "C:\" on Windows) and the folders below it that a
// full scan leaves alone: on Linux /proc, /sys, /dev and every mount point of a pseudo file
// system (proc, sysfs, devtmpfs, devpts, cgroup, tracefs, ...), whose files are no programs.
std::string full_scan_root();
std::vector<std::string> full_scan_skipped_folders();

}  // namespace qorva
