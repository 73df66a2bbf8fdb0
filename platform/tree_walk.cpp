#include "platform/tree_walk.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder.h"
#include "platform/install_paths.h"
#include "platform/tree_walk_folder.h"

namespace qorva {
namespace {

using tree_walk_detail::EntryKind;

// Where parents are reached again from below, a walk holds the top folders and the deepest
// ones open and closes those between: depth costs no descriptors (a default soft limit of 1024
// would otherwise end a walk at about that depth).
constexpr size_t KEEP_TOP = 8;
constexpr size_t KEEP_DEEP = 56;

// One folder on the way down from the root.
struct Frame {
  Folder folder;  // closed while far above the walk's depth
  FolderKey key;
  std::string name;  // its name in its parent ("" for the root)
  std::string path;
  std::vector<std::string> subfolders;  // still to walk, the next one last
};

class Walk {
 public:
  Walk(const WalkOptions& options, const WalkVisitor& visit, const WalkCancelled& cancelled)
      : options_(options),
        visit_(visit),
        cancelled_(cancelled),
        skipped_(options.skip_folders.begin(), options.skip_folders.end()),
        excluded_(options.excluded.begin(), options.excluded.end()) {}

  bool run(const std::string& root) {
    Frame top{Folder::open(root), {}, "", root, {}};
    const auto key = top.folder.key();
    if (!key) return false;
    top.key = *key;
    if (excluded_.count(*key)) {
      if (options_.on_excluded) options_.on_excluded(root);
      return true;
    }
    entered_.insert(*key);
    if (!_list(top)) return false;
    frames_.push_back(std::move(top));
    while (!stopped_ && !frames_.empty()) {
      Frame& at = frames_.back();
      if (at.subfolders.empty()) {
        Frame done = std::move(frames_.back());
        frames_.pop_back();
        if (!frames_.empty() && !frames_.back().folder.is_open()) _reopen(done.folder);
        continue;
      }
      std::string name = std::move(at.subfolders.back());
      at.subfolders.pop_back();
      if (!at.folder.is_open()) continue;  // it was moved away meanwhile: nothing below it is ours
      Frame child{at.folder.open_child(name), {}, name, join_path(at.path, name), {}};
      const auto child_key = child.folder.key();
      if (!child_key) {
        if (tree_walk_detail::names_a_folder(at.folder, name)) _unlisted(child.path);
        continue;
      }
      if (excluded_.count(*child_key)) {
        if (options_.on_excluded) options_.on_excluded(child.path);
        continue;
      }
      if (!entered_.insert(*child_key).second) continue;
      child.key = *child_key;
      if (!_list(child)) {
        _unlisted(child.path);  // folders that cannot be listed are passed over
        continue;
      }
      frames_.push_back(std::move(child));
      _bound_open_folders();
    }
    return true;
  }

 private:
  // Hands on the folder's files and keeps its subfolders for later; false when it cannot be
  // listed.
  bool _list(Frame& frame) {
    std::vector<std::string> subfolders;
    // Dot names are left out here rather than by the listing when someone counts them.
    const bool tell_dots = options_.skip_dot_names && options_.on_dot_name;
    const bool listed = tree_walk_detail::list_folder(
        frame.folder, options_.skip_dot_names && !tell_dots,
        [&](std::string_view name, EntryKind kind) {
          if (cancelled_ && cancelled_()) {
            stopped_ = true;
            return false;
          }
          if (tell_dots && name.front() == '.') {
            options_.on_dot_name(join_path(frame.path, name));
            return true;
          }
          if (kind == EntryKind::skip) return true;
          std::string path = join_path(frame.path, name);
          if (kind == EntryKind::folder) {
            if (!skipped_.count(path) && !(options_.skip_folder && options_.skip_folder(path)))
              subfolders.emplace_back(name);
            return true;
          }
          const WalkVisitor& to =
              kind == EntryKind::file_link && options_.on_link ? options_.on_link : visit_;
          stopped_ = !to(path, name);
          return !stopped_;
        });
    std::reverse(subfolders.begin(), subfolders.end());
    frame.subfolders = std::move(subfolders);
    return listed;
  }

  void _unlisted(const std::string& path) {
    if (options_.on_unlisted) options_.on_unlisted(path);
  }

  void _bound_open_folders() {
    if (!Folder::reaches_parents() || frames_.size() <= KEEP_TOP + KEEP_DEEP) return;
    frames_[frames_.size() - 1 - KEEP_DEEP].folder = Folder();
  }

  // Opens the deepest frame again, from the folder just left (its child) or, when that one was
  // moved elsewhere meanwhile, down from the nearest open frame by names, never through a link;
  // a frame that cannot be reached so keeps its folder closed and is not walked further.
  void _reopen(const Folder& below) {
    Frame& lost = frames_.back();
    Folder up = below.open_parent();
    if (up.key() == lost.key) {
      lost.folder = std::move(up);
      return;
    }
    size_t open = frames_.size() - 1;
    while (open > 0 && !frames_[open - 1].folder.is_open()) --open;
    if (open == 0) return;
    Folder at;
    const Folder* from = &frames_[open - 1].folder;
    for (size_t i = open; i < frames_.size(); ++i) {
      at = from->open_child(frames_[i].name);
      if (at.key() != frames_[i].key) return;
      from = &at;
    }
    lost.folder = std::move(at);
  }

  const WalkOptions& options_;
  const WalkVisitor& visit_;
  const WalkCancelled& cancelled_;
  const std::set<std::string> skipped_;
  const std::set<FolderKey> excluded_;
  std::set<FolderKey> entered_;
  std::vector<Frame> frames_;
  bool stopped_ = false;
};

}  // namespace

bool walk_tree(const std::string& root, const WalkOptions& options, const WalkVisitor& visit,
               const WalkCancelled& cancelled) {
  return Walk(options, visit, cancelled).run(root);
}

}  // namespace qorva
