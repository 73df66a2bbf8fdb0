/*
 * Checks an ECDSA P-256 signature over a message with the system's BCrypt library. The signature
 * text is decoded first, then the key's raw point is imported and the message's SHA-256 digest is
 * verified against it. Errors keep a bad key, a bad signature and a failing system call apart.
 * Making keys, reading them and signing only return an unavailable error here.
 */
#include "platform/signature.h"

// <bcrypt.h> needs the NTSTATUS and Windows types first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/digest.h"

namespace qorva {
namespace {

// Windows headers leave it to the driver kit.
constexpr NTSTATUS INVALID_SIGNATURE = static_cast<NTSTATUS>(0xC000A000L);

Error unavailable(const std::string& what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return Error(SignatureFault::unavailable, what + " failed (NTSTATUS " + code + ")");
}

}  // namespace

Result<> verify_signature(const PublicKey& key, std::string_view message,
                          std::string_view signature) {
  Result<std::array<uint8_t, 64>> rs = signature_rs(signature);
  if (!rs.ok()) return rs.error();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (NTSTATUS s =
          ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
      s < 0) {
    return unavailable("BCryptOpenAlgorithmProvider", s);
  }
  // The public blob: its header, then X and Y.
  std::vector<uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  // 32 is the length of one coordinate in bytes. With the 8-byte header, the blob comes to 72
  // bytes.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.point.data(), 64);
  BCRYPT_KEY_HANDLE handle = nullptr;
  NTSTATUS s = ::BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle,
                                     blob.data(), static_cast<ULONG>(blob.size()), 0);
  // A failed import is reported as the key's fault, and the provider is closed here because the
  // later cleanup is not reached.
  if (s < 0) {
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    return Error(SignatureFault::bad_key, "not a P-256 public key: BCrypt refused the point");
  }
  // BCrypt verifies a digest, not the message, and takes the signature as the raw 64 bytes of r
  // and s.
  Sha256Digest digest = sha256(message);
  s = ::BCryptVerifySignature(handle, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                              rs->data(), static_cast<ULONG>(rs->size()), 0);
  ::BCryptDestroyKey(handle);
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  // Must come before the general test: this status is negative too, and would otherwise be
  // reported as a system failure.
  if (s == INVALID_SIGNATURE) {
    return Error(SignatureFault::bad_signature,
                 "bad signature: not made by key " + key.id + " over this manifest");
  }
  if (s < 0) return unavailable("BCryptVerifySignature", s);
  return {};
}

// The maintainer's tool is Linux's alone.
Result<KeyPair> generate_key_pair() {
  return Error(SignatureFault::unavailable, "key generation is done on Linux");
}
Result<std::string> public_key_of(std::string_view) {
  return Error(SignatureFault::unavailable, "key reading is done on Linux");
}
Result<std::string> sign_message(std::string_view, std::string_view) {
  return Error(SignatureFault::unavailable, "signing is done on Linux");
}

}  // namespace qorva
