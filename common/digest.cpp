/*
 * Computes SHA-256 and MD5 digests through OpenSSL's EVP interface and converts digests to and
 * from upper-case hex. The incremental hasher owns one EVP context for its whole life: data enters
 * through update in any number of pieces, and finish closes the computation. The one-shot SHA-256
 * and the file digest are built on it. Library failures throw, except in the file digest, which
 * turns them into an empty result.
 */
#include "common/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "common/file_chunks.h"

namespace qorva {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context is freed here;
    // EVP_MD_CTX_free accepts the null of a failed allocation.
    EVP_MD_CTX_free(state_->ctx);
    throw std::runtime_error("SHA-256 initialisation failed");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->ctx);
}

void Sha256::update(const void* data, size_t size) {
  if (size > 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

// Call it once: EVP takes no more data on a finalised context until it is initialised again, and
// only the constructor does that.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("SHA-256 final failed");
  }
  return out;
}

Sha256Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.finish();
}

Md5Digest md5(const void* data, size_t size) {
  Md5Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data, size, out.data(), &len, EVP_md5(), nullptr) != 1 || len != out.size()) {
    throw std::runtime_error("MD5 failed");
  }
  return out;
}

std::optional<Sha256Digest> sha256_file(const std::string& path) {
  try {
    Sha256 h;
    if (!read_file_chunks(path, 8192, [&](const uint8_t* p, size_t n) { h.update(p, n); })) {
      return std::nullopt;
    }
    return h.finish();
  } catch (...) {
    return std::nullopt;
  }
}

std::string hex_upper(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: 0xBA gives 'B', then 'A'.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::optional<Sha256Digest> parse_sha256_upper_hex(std::string_view text) {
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
      // For "BA", v is 11 after the first digit and 11 * 16 + 10 = 186 after the second.
      v = v * 16 + nib;
    }
    d[i] = static_cast<uint8_t>(v);
  }
  return d;
}

}  // namespace qorva
