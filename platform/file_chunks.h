#pragma once
// Reading files in pieces, for the digests, the feature vector, the lists and the model.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/file_fault.h"
#include "platform/file_identity.h"
#include "platform/result.h"

namespace qorva {

// How a path is reached. By default as the system reaches any path, links followed, at any
// length (a path longer than the system takes at once is opened one part at a time, or as a
// "\\?\" path on Windows).
struct OpenOptions {
  // The first `beneath` bytes of the path name a folder the caller trusts (a scan's root),
  // reached as above. Below it every name is opened relative to the folder before it and never
  // through a link, so a name swapped for a link after the walk leads nowhere; no Windows path
  // rule (trailing dots, reserved device names) changes a name there.
  std::optional<size_t> beneath;
  // Below `beneath`, the last name may be a link to a file, which is then followed.
  bool follow_last = false;
};

// A regular file open for reading. The open never blocks (a FIFO or a device put where a file
// should be cannot hang it), and nothing but a regular file is kept open. Errors: "cannot open
// <path>" with the system's cause; "cannot read <path>" for what is no regular file (the code
// FileFault::folder, ::link for a link not to be followed, ::special for the rest: is_not_regular
// tells them) and for a read that fails.
class RegularFile {
 public:
  static Result<RegularFile> open(const std::string& path, const OpenOptions& options = {});
  // A file the platform layer opened its own way (a process's image): the handle is taken over,
  // closed when it is no regular file, and checked like any other. `label` names it in errors.
  static Result<RegularFile> adopt(intptr_t native, const std::string& label);
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // The size when it was opened. Reads end there: a file that grows while it is read is read no
  // further than it was long when its size was judged.
  uint64_t size() const { return size_; }
  // The open file's identity, read from its handle when it was opened.
  const FileIdentity& identity() const { return identity_; }
  // Reads up to `bytes` at the current position and moves past them; 0 at the end (the end of
  // the file, or size()).
  Result<size_t> read(void* into, size_t bytes);
  // Back to the start of the file.
  Result<> rewind() { return seek(0); }
  // The next read starts `offset` bytes into the file.
  Result<> seek(uint64_t offset);

 private:
  RegularFile() = default;
  // Takes over an open handle: checks it is a regular file and reads its size and identity;
  // closes it when it fails.
  Result<> _take(intptr_t native);
  void _close() noexcept;

  std::string path_;
  intptr_t native_ = -1;  // the descriptor, or the HANDLE on Windows (INVALID_HANDLE_VALUE: none)
  uint64_t size_ = 0;
  uint64_t offset_ = 0;  // of the next read
  FileIdentity identity_;
};

// What stands at a path reached as `options` say, without opening it: for a file that could not
// be opened, whether it is there at all. `unknown`: the way to it could not be taken (a folder
// on it that cannot be searched).
struct EntryFacts {
  enum class Kind { missing, regular, folder, link, other, unknown };
  Kind kind = Kind::missing;
  uint64_t size = 0;  // of a regular file
};
EntryFacts entry_facts(const std::string& path, const OpenOptions& options = {});

// Asked before every piece of a read; true ends the read, which then counts as failed.
using ReadCancelled = std::function<bool()>;

// Hands every piece of the file, in order, to `consume`. False when the file cannot be opened,
// is not a regular file (nothing is read: a FIFO never blocks it), a read fails or the read was
// cancelled (what was consumed so far stays consumed). Exceptions of `consume` pass on.
// `identity`, when given, receives the identity of the file that was read.
bool read_file_chunks(const std::string& path, size_t chunk_bytes,
                      const std::function<void(const uint8_t* data, size_t size)>& consume,
                      FileIdentity* identity = nullptr, const OpenOptions& options = {},
                      const ReadCancelled& cancelled = {});
// The same for a file already open, from where it stands.
bool read_file_chunks(RegularFile& file, size_t chunk_bytes,
                      const std::function<void(const uint8_t* data, size_t size)>& consume,
                      const ReadCancelled& cancelled = {});

}  // namespace qorva
