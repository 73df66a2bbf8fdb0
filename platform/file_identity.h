#pragma once
// What makes a file the one that was checked: where it lives (volume and file number) and the
// facts that change with its content. A check records it from the handle it read; whoever acts
// on the file later opens it again and compares, so a name swapped in between is never acted on.
#include <cstdint>

#include "platform/digest.h"

namespace qorva {

struct FileIdentity {
  uint64_t volume = 0;      // st_dev; the volume serial number on Windows
  uint64_t file = 0;        // st_ino; the file index on Windows
  uint64_t size = 0;        // bytes
  int64_t modified_ns = 0;  // last write, nanoseconds since 1970 (UTC)
  int64_t changed_ns = 0;   // last status change (ctime; FILE_BASIC_INFO's ChangeTime)
  bool operator==(const FileIdentity&) const = default;
};

// The same file with the content it had: volume, number, size and last write agree. The change
// time is left out, since sealing or a hard link elsewhere changes it without touching content.
inline bool same_content(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.file == b.file && a.size == b.size &&
         a.modified_ns == b.modified_ns;
}

// A file as a check read it: its identity and the digest of the bytes read.
struct CheckedFile {
  FileIdentity identity;
  Sha256Digest sha256{};
};

}  // namespace qorva
