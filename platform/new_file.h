#pragma once
// A file written from start to end in pieces (a bundle, an unpacked member, a list of millions
// of digests), made under a name that must be free and never through a link at it. A failure is
// an Error naming the operation and the path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace qorva {

class NewFile {
 public:
  // Makes the file, readable by everyone, or with `owner_only` by its owner alone (0600) from its
  // first byte on (Linux alone: on Windows errc::operation_not_supported); errc::file_exists
  // when anything stands at the name (a link too).
  static Result<NewFile> create(const std::string& path, bool owner_only = false);
  // Closes without flushing a file not finished (its name stays: the caller removes it).
  ~NewFile();
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  Result<> write(const void* data, size_t size);
  Result<> write(std::string_view text) { return write(text.data(), text.size()); }
  // Makes the file's length `size` (beyond the end: a hole that reads as zeros).
  Result<> resize(uint64_t size);
  // Flushes the content to disk and closes it.
  Result<> finish();
  const std::string& path() const { return path_; }

 private:
  NewFile(intptr_t native, std::string path) : native_(native), path_(std::move(path)) {}
  void _close() noexcept;
  intptr_t native_ = -1;  // the descriptor, or the HANDLE on Windows
  std::string path_;
};

}  // namespace qorva
