// The parts of a file's replacement that are the same on both systems; its calls are each
// system's file_ops.cpp.
#include <utility>

#include "platform/file_ops.h"

namespace qorva {

FileReplacement::~FileReplacement() {
  _drop();
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : native_(std::exchange(other.native_, -1)),
      path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, {})) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    _drop();
    native_ = std::exchange(other.native_, -1);
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

Result<> write_file_atomic(const std::string& path, std::string_view content, FileAccess access) {
  Result<FileReplacement> replacement = FileReplacement::begin(path, access);
  if (!replacement.ok()) return replacement.error();
  if (Result<> written = replacement->write(content); !written.ok()) return written;
  return replacement->commit();
}

}  // namespace qorva
