#include "platform/file_chunks.h"

#include <memory>
#include <optional>

namespace qorva {

bool read_file_chunks(const std::string& path, size_t chunk_bytes,
                      const std::function<void(const uint8_t* data, size_t size)>& consume,
                      FileIdentity* identity) {
  std::optional<RegularFile> file;
  try {
    file.emplace(path);
  } catch (const std::system_error&) {
    return false;
  }
  if (identity) *identity = file->identity();
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(chunk_bytes);
  for (;;) {
    size_t n = 0;
    try {
      n = file->read(buffer.get(), chunk_bytes);
    } catch (const std::system_error&) {
      return false;
    }
    if (n == 0) return true;
    consume(buffer.get(), n);
  }
}

}  // namespace qorva
