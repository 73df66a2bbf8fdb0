#pragma once
// Reading files in pieces, for the digests, the feature vector, the lists and the model.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "platform/file_identity.h"

namespace qorva {

// What RegularFile throws for a path that names something other than a regular file (a
// folder, a FIFO, a device): code() is errc::is_a_directory for a folder and
// errc::invalid_argument for the rest.
class NotARegularFile : public std::system_error {
 public:
  NotARegularFile(std::error_code code, const std::string& path)
      : std::system_error(code, "cannot read " + path) {}
};

// A regular file open for reading. The open never blocks (a FIFO or a device put where a file
// should be cannot hang it), and nothing but a regular file is kept open. Failures throw
// std::system_error: "cannot open <path>" with the system's cause, NotARegularFile, and
// "cannot read <path>" for a read.
class RegularFile {
 public:
  explicit RegularFile(const std::string& path);
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // The size when it was opened; the file may grow or shrink while it is read.
  uint64_t size() const { return size_; }
  // The open file's identity, read from its handle when it was opened.
  const FileIdentity& identity() const { return identity_; }
  // Reads up to `bytes` at the current position and moves past them; 0 at the end.
  size_t read(void* into, size_t bytes);
  // Back to the start of the file.
  void rewind();

 private:
  void _close() noexcept;

  std::string path_;
  intptr_t native_;  // the descriptor, or the HANDLE on Windows
  uint64_t size_ = 0;
  FileIdentity identity_;
};

// Hands every piece of the file, in order, to `consume`. False when the file cannot be opened,
// is not a regular file (nothing is read: a FIFO never blocks it) or a read fails (what was
// consumed so far stays consumed). Exceptions of `consume` pass on.
// `identity`, when given, receives the identity of the file that was read.
bool read_file_chunks(const std::string& path, size_t chunk_bytes,
                      const std::function<void(const uint8_t* data, size_t size)>& consume,
                      FileIdentity* identity = nullptr);

}  // namespace qorva
