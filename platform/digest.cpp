/*
 * Computes SHA-256 digests of memory and of files, and turns digests into upper-case hex and back.
 * Both hashing functions feed a local Sha256, so calls share no state.
 */
#include "platform/digest.h"

#include "platform/file_chunks.h"

namespace qorva {

Sha256Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.finish();
}

std::optional<Sha256Digest> sha256_file(const std::string& path) {
  Sha256 h;
  // A failed read may come after some pieces were already hashed; returning nothing keeps a digest
  // of half a file from passing as the whole.
  if (!read_file_chunks(path, 8192, [&](const uint8_t* p, size_t n) { h.update(p, n); })) {
    return std::nullopt;
  }
  return h.finish();
}

std::string hex_upper(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::optional<Sha256Digest> parse_sha256_upper_hex(std::string_view text) {
  // With the length fixed at 64, the index 2 * i + k below stays within 0 to 63.
  if (text.size() != 64) return std::nullopt;
  Sha256Digest d{};
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[2 * i + k];
      int nib;
      if (c >= '0' && c <= '9')
        nib = c - '0';
      else if (c >= 'A' && c <= 'F')
        nib = c - 'A' + 10;
      else
        return std::nullopt;
      // The first digit ends up as the high half: "2F" gives 2, then 2 * 16 + 15 = 47.
      v = v * 16 + nib;
    }
    d[i] = static_cast<uint8_t>(v);
  }
  return d;
}

}  // namespace qorva
