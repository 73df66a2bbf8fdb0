#include "platform/digest.h"

// <bcrypt.h> needs the NTSTATUS and Windows types first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace qorva {
namespace {

bool succeeded(NTSTATUS status) {
  return status >= 0;
}

[[noreturn]] void fail(const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  throw std::runtime_error(std::string(what) + " failed (NTSTATUS " + code + ")");
}

// An algorithm provider opened once for the whole program and shared by every hash object,
// which BCrypt allows; each hash object is an instance's own.
class Algorithm {
 public:
  explicit Algorithm(LPCWSTR id, const char* name) : name_(name) {
    if (const NTSTATUS s = ::BCryptOpenAlgorithmProvider(&handle_, id, nullptr, 0); !succeeded(s)) {
      fail(name_, s);
    }
  }
  ~Algorithm() { ::BCryptCloseAlgorithmProvider(handle_, 0); }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;

  BCRYPT_ALG_HANDLE handle() const { return handle_; }
  const char* name() const { return name_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
  const char* name_;
};

const Algorithm& sha256_algorithm() {
  static const Algorithm algorithm(BCRYPT_SHA256_ALGORITHM, "SHA-256 initialisation");
  return algorithm;
}

const Algorithm& md5_algorithm() {
  static const Algorithm algorithm(BCRYPT_MD5_ALGORITHM, "MD5");
  return algorithm;
}

BCRYPT_HASH_HANDLE create_hash(const Algorithm& algorithm) {
  // No object buffer of ours: BCrypt keeps the hash state itself (Windows 7 and later).
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (const NTSTATUS s = ::BCryptCreateHash(algorithm.handle(), &hash, nullptr, 0, nullptr, 0, 0);
      !succeeded(s)) {
    fail(algorithm.name(), s);
  }
  return hash;
}

// BCryptHashData takes a ULONG length: larger inputs go in pieces.
NTSTATUS hash_data(BCRYPT_HASH_HANDLE hash, const void* data, size_t size) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    if (const NTSTATUS s = ::BCryptHashData(hash, p, n, 0); !succeeded(s)) return s;
    p += n;
    size -= n;
  }
  return 0;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->hash = create_hash(sha256_algorithm());
}

Sha256::~Sha256() {
  ::BCryptDestroyHash(state_->hash);
}

void Sha256::update(const void* data, size_t size) {
  if (const NTSTATUS s = hash_data(state_->hash, data, size); !succeeded(s)) {
    fail("SHA-256 update", s);
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  if (const NTSTATUS s = ::BCryptFinishHash(state_->hash, out.data(), out.size(), 0);
      !succeeded(s)) {
    fail("SHA-256 final", s);
  }
  return out;
}

Md5Digest md5(const void* data, size_t size) {
  Md5Digest out{};
  const BCRYPT_HASH_HANDLE hash = create_hash(md5_algorithm());
  NTSTATUS s = hash_data(hash, data, size);
  if (succeeded(s)) s = ::BCryptFinishHash(hash, out.data(), out.size(), 0);
  ::BCryptDestroyHash(hash);
  if (!succeeded(s)) fail("MD5", s);
  return out;
}

}  // namespace qorva
