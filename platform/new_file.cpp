// What both systems share of a new file: its ownership of the handle.
#include "platform/new_file.h"

#include <utility>

namespace qorva {

NewFile::~NewFile() {
  _close();
}

NewFile::NewFile(NewFile&& other) noexcept
    : native_(std::exchange(other.native_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    _close();
    native_ = std::exchange(other.native_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

}  // namespace qorva
