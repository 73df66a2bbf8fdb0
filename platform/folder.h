#pragma once
// An open folder. Everything below a folder that was opened is reached relative to that
// folder's descriptor (a handle on Windows), never by a path looked up again, and never through
// a link (on Windows every reparse point: symbolic links, junctions, mount points), so nothing
// planted below it can lead the work elsewhere, and depth has no limit.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorva {

// A folder's identity on its system (device and inode; volume serial and file index).
struct FolderKey {
  uint64_t volume = 0;
  uint64_t file = 0;
  auto operator<=>(const FolderKey&) const = default;
};

// Closes on destruction. It holds the system's own reference: a descriptor, or on Windows a
// handle's value; -1 is none on both.
class Folder {
 public:
  Folder() = default;
  explicit Folder(std::intptr_t native) : native_(native) {}
  ~Folder();
  Folder(Folder&& o) noexcept : native_(o.native_) { o.native_ = -1; }
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The folder at a path (a link in the path itself is followed); empty when it is none. A path
  // longer than the system takes at once is opened one name at a time (Linux) or as a "\\?\"
  // path (Windows).
  static Folder open(const std::string& path);
  // The subfolder `name`, never through a link; empty when there is none.
  Folder open_child(const std::string& name) const;
  // The folder at `base` (followed like open), then down `parts` without following links:
  // a link planted below the given folder cannot lead the work elsewhere.
  static Folder open_under(const std::string& base, const std::vector<std::string>& parts);
  // The folder that holds this one, reached from it (Linux's ".."): whoever kept its identity
  // compares, since it may have been moved meanwhile. Empty where the system reaches no parent
  // so (Windows keeps the handles instead) or at the top.
  Folder open_parent() const;
  // Whether open_parent can ever give a folder on this system.
  static bool reaches_parents();
  // The folder's identity; absent when it cannot be read.
  std::optional<FolderKey> key() const;
  // Whether a name stands for one entry of a folder: never a path, "." or "..", which lead out
  // of it (nor, on Windows, a stream).
  static bool names_one_entry(const std::string& name);

  bool is_open() const { return native_ != -1; }
  std::intptr_t native() const { return native_; }

 private:
  std::intptr_t native_ = -1;
};

inline Folder Folder::open_under(const std::string& base, const std::vector<std::string>& parts) {
  Folder f = open(base);
  for (const std::string& part : parts) {
    if (!f.is_open()) break;
    f = f.open_child(part);
  }
  return f;
}

}  // namespace qorva
