/*
 * Takes over already opened handles as RegularFile objects and drives the piecewise reading loop.
 * The path version only opens the file and hands it to the version for open files.
 */
#include "platform/file_chunks.h"

#include <memory>

namespace qorva {

Result<RegularFile> RegularFile::adopt(intptr_t native, const std::string& label) {
  RegularFile file;
  file.path_ = label;
  // The label is stored first because _take gets only the handle, so path_ is where its errors can
  // find a name.
  if (Result<> taken = file._take(native); !taken.ok()) return taken.error();
  return file;
}

bool read_file_chunks(RegularFile& file, size_t chunk_bytes,
                      const std::function<void(const uint8_t* data, size_t size)>& consume,
                      const ReadCancelled& cancelled) {
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(chunk_bytes);
  for (;;) {
    // Asked before the read that would find the end too, so a cancel after the last piece still
    // returns false.
    if (cancelled && cancelled()) return false;
    const Result<size_t> n = file.read(buffer.get(), chunk_bytes);
    if (!n.ok()) return false;
    if (*n == 0) return true;
    consume(buffer.get(), *n);
  }
}

bool read_file_chunks(const std::string& path, size_t chunk_bytes,
                      const std::function<void(const uint8_t* data, size_t size)>& consume,
                      FileIdentity* identity, const OpenOptions& options,
                      const ReadCancelled& cancelled) {
  Result<RegularFile> file = RegularFile::open(path, options);
  if (!file.ok()) return false;
  // Filled in before the first read, so the caller has the identity even when reading then fails
  // or is cancelled.
  if (identity) *identity = file->identity();
  return read_file_chunks(*file, chunk_bytes, consume, cancelled);
}

}  // namespace qorva
