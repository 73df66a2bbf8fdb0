/*
 * Computes SHA-256 piece by piece and MD5 in a single call, both through OpenSSL's EVP functions.
 * A Sha256 object is fed by any number of updates and then finished once, since nothing here
 * starts its context again. OpenSSL failures are thrown as std::runtime_error.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qorva {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null is harmless.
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

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("SHA-256 final failed");
  }
  return out;
}

Md5Digest md5(const void* data, size_t size) {
  Md5Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data, size, out.data(), &len, EVP_md5(), nullptr) != 1 || len != out.size()) {
    throw std::runtime_error("MD5 failed");
  }
  return out;
}

}  // namespace qorva
