#include "platform/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/case_table.h"

namespace qorva {
namespace {

// A key, a message and its signature made by the openssl program: the same bytes are checked by
// OpenSSL on Linux and by BCrypt on Windows.
constexpr const char* PUBLIC_PEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEsAgVLIYco4F5Ut1ol8KT0eDNY9Jm\n"
    "WjjVkuEVUB+NRzQNpgLBL7aDm6mGCPvw1x38jrH4mXphZhrx/MGv7YYxJg==\n"
    "-----END PUBLIC KEY-----\n";
// The first 16 bytes of the SHA-256 of its DER, as `openssl pkey -pubin -outform DER | sha256sum`
// gives them.
constexpr const char* KEY_ID = "F00766EDDD144722C8DB508858E2A634";
constexpr const char* MESSAGE = "the manifest of a test bundle\n";
// r has its high bit set (33 bytes in DER, with a zero first), s does not.
constexpr const char* SIGNATURE_HEX =
    "3045022100be45003ede6bfc38b3b5ac3ae587a6058ec75b86666a3c84cb509a4b4a843309022037dbf3884f2e"
    "240f978ef7f3f7100995a2946bb7e090718a1f05d3646b1e815f";
constexpr const char* P384_PEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE6W5InvQjQvFzXpyGLcxPOxODx0ABorfh\n"
    "Yc/McibSoZTthWCOpYWw18pm+uKb1OBQUXm/sl+7Pc2Ci7FMV4irt5TdiO/FYPyx\n"
    "afBbdPy6A3rWBwprupUHsUKqnhR2DdtU\n"
    "-----END PUBLIC KEY-----\n";

std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

PublicKey test_key() {
  Result<PublicKey> key = read_public_key(PUBLIC_PEM);
  EXPECT_TRUE(key.ok()) << key.error().message();
  return std::move(key).value();
}

TEST(Signature, KeyIdIsTheDigestOfTheSpki) {
  const PublicKey key = test_key();
  EXPECT_EQ(key.id, KEY_ID);
  EXPECT_EQ(key.spki.size(), 91u);
}

TEST(Signature, TheSystemsCryptoTakesASignatureOfTheOpensslProgram) {
  const PublicKey key = test_key();
  const std::string sig = bytes_of_hex(SIGNATURE_HEX);
  Result<> ok = verify_signature(key, MESSAGE, sig);
  EXPECT_TRUE(ok.ok()) << ok.error().message();

  std::string other_message = MESSAGE;
  other_message[0] = 'T';
  Result<> changed = verify_signature(key, other_message, sig);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code(), SignatureFault::bad_signature);
}

struct SignatureCase {
  std::string name;
  std::string signature;
};

// Signatures that are not the strict DER of two integers, or not this key's, each refused on
// both systems alike.
class BadSignature : public ::testing::TestWithParam<SignatureCase> {};

std::string flipped_last() {
  std::string s = bytes_of_hex(SIGNATURE_HEX);
  s.back() ^= 1;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Signature, BadSignature,
    ::testing::Values(
        SignatureCase{"empty", ""}, SignatureCase{"one bit of s changed", flipped_last()},
        SignatureCase{"a byte after the sequence",
                      bytes_of_hex(SIGNATURE_HEX) + std::string(1, '\0')},
        SignatureCase{"cut short", bytes_of_hex(SIGNATURE_HEX).substr(0, 40)},
        // s with a needless leading zero (not minimal DER), the sequence length fixed up.
        SignatureCase{"non-minimal integer",
                      bytes_of_hex("3046022100be45003ede6bfc38b3b5ac3ae587a6058ec75b86666a3c84cb"
                                   "509a4b4a84330902210037dbf3884f2e240f978ef7f3f7100995a2946bb7"
                                   "e090718a1f05d3646b1e815f")},
        SignatureCase{"raw r and s", bytes_of_hex(SIGNATURE_HEX).substr(5, 32) +
                                         bytes_of_hex(SIGNATURE_HEX).substr(39, 32)},
        SignatureCase{"zero integers", bytes_of_hex("3006020100020100")}),
    testing::CaseName());

TEST_P(BadSignature, IsRefused) {
  Result<> r = verify_signature(test_key(), MESSAGE, GetParam().signature);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), SignatureFault::bad_signature) << r.error().message();
}

TEST(Signature, OnlyAnUncompressedP256KeyIsTaken) {
  std::string pem = PUBLIC_PEM;
  for (const std::string& bad :
       {std::string(P384_PEM), std::string(""), pem.substr(0, pem.size() - 10), pem + "and more",
        std::string("-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n")}) {
    Result<PublicKey> key = read_public_key(bad);
    ASSERT_FALSE(key.ok()) << bad;
    EXPECT_EQ(key.error().code(), SignatureFault::bad_key);
  }
}

TEST(Signature, Base64RefusesWhatIsNot) {
  EXPECT_EQ(decode_base64("aGVsbG8=").value_or(""), "hello");
  EXPECT_EQ(decode_base64("aGVs\nbG8h").value_or(""), "hello!");
  for (const char* bad : {"aGVsbG8", "aGVsbG8==", "a=GV", "aGVsbG9=", "****"}) {
    EXPECT_FALSE(decode_base64(bad).ok()) << bad;
  }
}

TEST(Signature, KeysMadeHereSignAndVerify) {
  Result<KeyPair> pair = generate_key_pair();
  if (!pair.ok()) GTEST_SKIP() << "signing is Linux's alone: " << pair.error().message();
  Result<PublicKey> key = read_public_key(pair->public_pem);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(public_key_of(pair->private_pem).value_or(""), pair->public_pem);
  Result<std::string> sig = sign_message(pair->private_pem, "a manifest");
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_TRUE(verify_signature(*key, "a manifest", *sig).ok());
  EXPECT_FALSE(verify_signature(test_key(), "a manifest", *sig).ok());
  EXPECT_EQ(sign_message(PUBLIC_PEM, "x").error().code(), SignatureFault::bad_key);
}

}  // namespace
}  // namespace qorva
