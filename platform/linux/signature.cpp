/*
 * Makes P-256 key pairs and signs and checks messages with ECDSA over SHA-256, through OpenSSL.
 * Private keys come in as PEM text and pass through read_private_key, which also checks the curve;
 * verification takes the public key as DER bytes instead. OpenSSL objects sit in unique_ptr
 * holders, so an early return frees them. Failures come back as Error values that tell a failed
 * library call from an unfit key and from a signature that does not match.
 */
#include "platform/signature.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace qorva {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

Error unavailable(const std::string& what) {
  return Error(SignatureFault::unavailable, what + " failed");
}

// Compares with "prime256v1", the name OpenSSL reports for this curve even when the key was made
// as "P-256". The type test comes first, since other key types need not have a group name.
bool is_p256(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

Result<Pkey> read_private_key(std::string_view pem) {
  // The BIO reads the caller's text in place, so that text must stay alive until the PEM is
  // parsed. The parsed key has its own memory.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return unavailable("BIO_new_mem_buf");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || !is_p256(key.get())) {
    return Error(SignatureFault::bad_key, "not a P-256 private key");
  }
  return key;
}

// The pointer from BIO_get_mem_data leads into the BIO's own buffer, so the text is copied out
// before the caller frees the BIO. An empty buffer counts as a failed write.
Result<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0) return unavailable("PEM writing");
  return std::string(data, static_cast<size_t>(len));
}

Result<std::string> public_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return unavailable("PEM_write_bio_PUBKEY");
  return bio_text(bio.get());
}

}  // namespace

Result<> verify_signature(const PublicKey& key, std::string_view message,
                          std::string_view signature) {
  // Strict DER first, as on Windows, so both systems take the same signatures.
  if (Result<std::array<uint8_t, 64>> rs = signature_rs(signature); !rs.ok()) return rs.error();
  // d2i_PUBKEY moves the pointer it is given past what it read, so it gets this local one.
  const auto* der = reinterpret_cast<const unsigned char*>(key.spki.data());
  Pkey pkey(d2i_PUBKEY(nullptr, &der, static_cast<long>(key.spki.size())));
  if (!pkey || !is_p256(pkey.get()))
    return Error(SignatureFault::bad_key, "not a P-256 public key");
  Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
    return unavailable("EVP_DigestVerifyInit");
  }
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // The result is 1 for a match, 0 for a mismatch and may be negative for other errors. Compare
  // with 1: a plain truth test would accept a negative result.
  if (ok != 1) {
    return Error(SignatureFault::bad_signature,
                 "bad signature: not made by key " + key.id + " over this manifest");
  }
  return {};
}

Result<KeyPair> generate_key_pair() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return unavailable("EVP_PKEY_Q_keygen");
  Bio bio(BIO_new(BIO_s_mem()));
  // Without a cipher the private key is written as unencrypted PEM, so whoever receives the pair
  // must keep it secret.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return unavailable("PEM_write_bio_PrivateKey");
  }
  Result<std::string> priv = bio_text(bio.get());
  if (!priv.ok()) return priv.error();
  Result<std::string> pub = public_pem(key.get());
  if (!pub.ok()) return pub.error();
  return KeyPair{std::move(priv).value(), std::move(pub).value()};
}

// Uses the same public_pem as generate_key_pair, so a generated private key gives back the public
// text that was returned with it.
Result<std::string> public_key_of(std::string_view private_pem) {
  Result<Pkey> key = read_private_key(private_pem);
  if (!key.ok()) return key.error();
  return public_pem(key->get());
}

Result<std::string> sign_message(std::string_view private_pem, std::string_view message) {
  Result<Pkey> key = read_private_key(private_pem);
  if (!key.ok()) return key.error();
  Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1) {
    return unavailable("EVP_DigestSignInit");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  size_t len = 0;
  // With no output buffer this call only reports the largest possible length. For P-256 that is 72
  // bytes: 2 of header, then twice 2 + 33 for the two integers.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data, message.size()) != 1) {
    return unavailable("EVP_DigestSign");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                     message.size()) != 1) {
    return unavailable("EVP_DigestSign");
  }
  // The DER integers drop leading zero bytes, so the real signature is often 70 or 71 bytes. The
  // unused tail must go, or strict DER parsing would refuse the signature.
  sig.resize(len);
  return sig;
}

}  // namespace qorva
