#pragma once
// A temporary tree for junk-cleaner tests, and the cleaner's environment pointed into it.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace qorva::tools::testing {

namespace fs = std::filesystem;

using qorva::testing::ScopedEnv;

// How a link in a test tree came to be.
enum class Link {
  none,  // this system cannot make it (see below)
  own,   // the system's own link: deleted as itself, never followed
  // Wine 8 makes no reparse points of its own (CreateSymbolicLinkW claims success and makes
  // nothing, FSCTL_SET_REPARSE_POINT is not supported); what it does show as one is a Unix
  // link to a folder, which it cannot delete as a link: it stays.
  unix_under_wine,
};

class JunkTree {
 public:
  JunkTree() = default;
  ~JunkTree();
  JunkTree(const JunkTree&) = delete;
  JunkTree& operator=(const JunkTree&) = delete;

  const fs::path& root() const { return folder_.path(); }
  // The path of `rel` (UTF-8) in the tree. MinGW's std::filesystem reads a narrow text as
  // bytes, not as UTF-8, so the names go in as UTF-8 explicitly.
  fs::path at(const std::string& rel) const {
    return (root() / fs::path(std::u8string(rel.begin(), rel.end()))).make_preferred();
  }
  // The same as the UTF-8 text that the cleaner takes.
  std::string text(const std::string& rel) const { return utf8(at(rel)); }
  static std::string utf8(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
  }

  // A file of `size` bytes, its folders created.
  fs::path file(const std::string& rel, size_t size) const {
    const fs::path p = at(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'j');
    return p;
  }
  fs::path folder(const std::string& rel) const {
    fs::create_directories(at(rel));
    return at(rel);
  }
  // A symbolic link to a file, a folder or nothing (on Windows a folder link for a folder).
  // Under Wine only a link to a folder can be made (a Unix link to a file would look like the
  // file itself, and deleting it would delete its target).
  Link link(const std::string& rel, const fs::path& target);
  // On Windows a junction; on Linux, which has none, a symbolic link. Folders only.
  Link junction(const std::string& rel, const fs::path& target);
  // Whether anything stands at the path, a link not followed.
  bool has(const std::string& rel) const;

  // Every variable the cleaner reads points into the tree (or is unset).
  void point_environment(ScopedEnv& env) const {
    env.set("TEMP", text("temp"));
    env.set("TMP", std::nullopt);
    env.set("SystemRoot", text("win"));
    env.set("QORVA_JUNK_SYSTEM_ROOT", std::nullopt);
    env.set("LOCALAPPDATA", text("local"));
    env.set("APPDATA", text("roaming"));
    // The user's own places (Linux) are the tree's too.
    for (const auto& [name, rel] : user_places())
      env.set(name.c_str(), rel ? std::optional(text(*rel)) : std::nullopt);
  }
  // The variables of the user's own places and where they point in the tree (none: unset).
  static std::vector<std::pair<std::string, std::optional<std::string>>> user_places() {
    return {{"HOME", "home"},
            {"XDG_CACHE_HOME", "cache"},
            {"XDG_DATA_HOME", "data"},
            {"TMPDIR", "tmpdir"},
            {"QORVA_JUNK_SHARED_TEMP", "shared-temp"},
            {"PKEXEC_UID", std::nullopt}};
  }

 private:
  // Open to every user: an unprivileged child must be able to look in.
  qorva::testing::TempFolder folder_{"qorva_junk"};
  std::vector<fs::path> unix_links_;  // removed before the folder, which could not remove them
};

// The path with the system's separators: what the cleaner builds from its variables.
inline std::string native(const std::string& path) {
  return JunkTree::utf8(fs::path(std::u8string(path.begin(), path.end())).make_preferred());
}

}  // namespace qorva::tools::testing
