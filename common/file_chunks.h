#pragma once
// Reading a whole file in pieces of a fixed size, for the digests and the feature vector.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qorva {

// Hands every piece of the file, in order, to `consume`. False when the file cannot be opened,
// is not a regular file (nothing is read: a FIFO never blocks it) or a read fails (what was
// consumed so far stays consumed). Exceptions of `consume` pass on.
bool read_file_chunks(const std::string& path, size_t chunk_bytes,
                      const std::function<void(const uint8_t* data, size_t size)>& consume);

}  // namespace qorva
