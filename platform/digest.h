#pragma once
// SHA-256 and MD5 (OpenSSL EVP on Linux, BCrypt on Windows).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva {

using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

// Incremental SHA-256; each instance has its own state, so threads never share one.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view data);
Md5Digest md5(const void* data, size_t size);

// SHA-256 of a whole file, read in 8192-byte pieces; absent when it cannot be opened or read.
std::optional<Sha256Digest> sha256_file(const std::string& path);

// Upper-case hexadecimal text of bytes.
std::string hex_upper(const uint8_t* data, size_t size);
template <size_t N>
std::string hex_upper(const std::array<uint8_t, N>& d) {
  return hex_upper(d.data(), N);
}
// Parses exactly 64 upper-case hex digits; absent for anything else.
std::optional<Sha256Digest> parse_sha256_upper_hex(std::string_view text);

}  // namespace qorva
