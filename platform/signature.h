#pragma once
// ECDSA P-256 signatures over SHA-256, for the signed content bundles. Verification is both
// systems' own crypto (OpenSSL EVP on Linux, BCrypt on Windows); making keys and signing is the
// maintainer's tool's alone, on Linux.
//
// Keys travel as PEM: a public key is a SubjectPublicKeyInfo ("PUBLIC KEY") of an uncompressed
// P-256 point, a private key PKCS#8 ("PRIVATE KEY"). A signature is the DER of
// SEQUENCE { INTEGER r, INTEGER s }, as OpenSSL makes it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/result.h"

namespace qorva {

// Why a key or a signature was not taken.
enum class SignatureFault {
  bad_key = 1,    // not a PEM P-256 public (or private) key
  bad_signature,  // malformed, or not made by this key over this message
  unavailable,    // the system's crypto failed (or, on Windows, signing was asked for)
};

}  // namespace qorva

namespace std {
template <>
struct is_error_code_enum<qorva::SignatureFault> : true_type {};
}  // namespace std

namespace qorva {

const std::error_category& signature_fault_category();
inline std::error_code make_error_code(SignatureFault fault) {
  return {static_cast<int>(fault), signature_fault_category()};
}

// A P-256 public key read from its PEM.
struct PublicKey {
  std::string spki;                 // the DER of the SubjectPublicKeyInfo (91 bytes)
  std::array<uint8_t, 64> point{};  // X then Y, 32 bytes each, big-endian
  // The key's id: the first 16 bytes of the SHA-256 of the SPKI's DER, as 32 upper-case hex
  // digits. Bundles name their key by it and key files are named after it.
  std::string id;
};

// Reads a PEM "PUBLIC KEY" holding a P-256 point (other curves, compressed points, anything
// around the one PEM block but white space: SignatureFault::bad_key).
Result<PublicKey> read_public_key(std::string_view pem);

// Checks `signature` (DER) over `message` against the key. SignatureFault::bad_signature when it
// is malformed or does not match.
Result<> verify_signature(const PublicKey& key, std::string_view message,
                          std::string_view signature);

// The 64 bytes r || s of a DER signature, each left-padded to 32 bytes (what BCrypt takes).
// Only strict DER of two positive integers below 2^256 is read.
Result<std::array<uint8_t, 64>> signature_rs(std::string_view der);

// Base64 of a PEM body (white space between the characters allowed); absent for anything else.
Result<std::string> decode_base64(std::string_view text);

// ---- Linux only (the maintainer's tool): SignatureFault::unavailable on Windows ----
struct KeyPair {
  std::string private_pem;  // PKCS#8
  std::string public_pem;   // SubjectPublicKeyInfo
};
Result<KeyPair> generate_key_pair();
// The public key's PEM of a private key's PEM.
Result<std::string> public_key_of(std::string_view private_pem);
// The DER signature over `message` with the private key.
Result<std::string> sign_message(std::string_view private_pem, std::string_view message);

}  // namespace qorva
