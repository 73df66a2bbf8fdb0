#pragma once
// The ustar headers of a bundle: written by the builder, read by a reader that trusts none of
// their fields. Only what a bundle uses is read: regular files with a name of up to 100 bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qorva::tar {

inline constexpr size_t BLOCK = 512;
using Block = std::array<char, BLOCK>;

// A regular file's header (mode 0644, owner 0, the given modification time). The name must fit
// in 100 bytes; the builder checks that before.
Block file_header(std::string_view name, uint64_t size, int64_t mtime);
// The zeros that follow `size` bytes of data to the next block.
inline size_t padding_after(uint64_t size) {
  return static_cast<size_t>((BLOCK - size % BLOCK) % BLOCK);
}

enum class Kind { regular, link, device, folder, extended, other };

struct Header {
  std::string name;
  uint64_t size = 0;
  Kind kind = Kind::other;
};

enum class HeaderFault { none, not_ustar, bad_checksum, bad_field, long_name };

// Reads a header block. A fault leaves `out` unspecified.
HeaderFault read_header(const Block& block, Header& out);
bool is_zero_block(const char* block);

}  // namespace qorva::tar
