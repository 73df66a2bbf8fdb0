#include <string>
#include <system_error>
#include <utility>

#include "platform/file_ops.h"
#include "platform/install_paths.h"

// The parts of held files and locks that are the same on every system; the rest is in linux/
// and windows/ file_ops.cpp.
namespace qorva {

FileLock::FileLock(FileLock&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    _release();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  _release();
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : native_(std::exchange(other.native_, -1)),
      folder_(std::move(other.folder_)),
      from_(std::move(other.from_)),
      name_(std::move(other.name_)),
      identity_(other.identity_) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    _close();
    native_ = std::exchange(other.native_, -1);
    folder_ = std::move(other.folder_);
    from_ = std::move(other.from_);
    name_ = std::move(other.name_);
    identity_ = other.identity_;
  }
  return *this;
}

HeldFile::~HeldFile() {
  _close();
}

void HeldFile::_take(HeldFolder to, const std::string& name, MoveRoad road, intptr_t new_native) {
  from_ = std::move(folder_);
  folder_ = std::move(to);
  name_ = name;
  if (road == MoveRoad::copied) {
    _close();  // on Windows the delete on close of the original happens here
    native_ = new_native;
  }
  _reread_identity();
}

std::string HeldFile::path() const {
  return join_path(folder_.path(), name_);
}

Result<HeldFile> HeldFile::open(const std::string& path) {
  std::string name;
  const Result<HeldFolder> folder = HeldFolder::reach_parent(path, false, &name);
  if (!folder.ok()) return folder.error();
  return open_in(*folder, name);
}

}  // namespace qorva
