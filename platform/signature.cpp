// What both systems share of the signatures: reading the PEM and the SPKI, the key id, the DER
// of a signature.
#include "platform/signature.h"

#include <algorithm>
#include <cstring>

#include "platform/digest.h"

namespace qorva {
namespace {

// Lets a SignatureFault travel in a std::error_code, which holds only an int and a reference to
// its category.
class SignatureFaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qorva.signature"; }
  std::string message(int fault) const override {
    switch (static_cast<SignatureFault>(fault)) {
      case SignatureFault::bad_key:
        return "not a P-256 key";
      case SignatureFault::bad_signature:
        return "the signature does not match";
      case SignatureFault::unavailable:
        return "the system's crypto is not available";
    }
    // Reached for a number outside the enum, such as 0, since an error_code can carry any int.
    return "signature fault";
  }
};

Error bad_key(const std::string& why) {
  return Error(SignatureFault::bad_key, "not a P-256 public key: " + why);
}

Error bad_signature(const std::string& why) {
  return Error(SignatureFault::bad_signature, "bad signature: " + why);
}

// SEQUENCE { SEQUENCE { OID ecPublicKey, OID prime256v1 }, BIT STRING { 0x00, 0x04 X Y } }: a
// P-256 key has exactly this form, so its prefix is fixed.
constexpr uint8_t P256_SPKI_PREFIX[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                        0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                        0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
// 27 prefix bytes and 64 for X and Y make 91; the 0x59 (89) in the prefix counts what follows the
// first two bytes.
constexpr size_t P256_SPKI_SIZE = sizeof P256_SPKI_PREFIX + 64;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One DER INTEGER at `at`, positive, minimal, below 2^256, as 32 big-endian bytes.
bool read_integer(std::string_view der, size_t& at, uint8_t* out) {
  if (at + 2 > der.size() || static_cast<uint8_t>(der[at]) != 0x02) return false;
  // A long-form length starts with a byte of 0x80 or more, so the limit of 33 below refuses it as
  // well.
  const size_t len = static_cast<uint8_t>(der[at + 1]);
  at += 2;
  if (len == 0 || len > 33 || at + len > der.size()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(der.data() + at);
  if (p[0] & 0x80) return false;                             // negative
  if (len > 1 && p[0] == 0 && !(p[1] & 0x80)) return false;  // not minimal
  if (len == 33 && p[0] != 0) return false;                  // too large
  // A 33-byte integer is a 0x00 sign byte before 32 bytes whose top bit is set, and that sign byte
  // is dropped. A 31-byte integer is copied to out + 1, leaving one zero byte in front.
  const size_t skip = len == 33 ? 1 : 0;
  std::memset(out, 0, 32);
  std::memcpy(out + 32 - (len - skip), p + skip, len - skip);
  at += len;
  return true;
}

}  // namespace

const std::error_category& signature_fault_category() {
  // Error categories compare by address, so every caller must get this one object.
  static const SignatureFaultCategory category;
  return category;
}

Result<std::string> decode_base64(std::string_view text) {
  const Error not_base64(std::make_error_code(std::errc::invalid_argument), "not base64");
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  size_t data = 0, padding = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = base64_value(c);
    if (v < 0 || padding > 0) return not_base64;
    ++data;
    // Bits already written out are not cleared; they drift off the top of the unsigned value, and
    // `held` counts the low bits still waiting.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // Groups of four, the last filled by exactly the padding it needs, its unused bits zero.
  static constexpr size_t PADDING_FOR[] = {0, 9, 2, 1};
  // Two characters over a full group hold 12 bits, one byte and 4 spare: "QQ==" gives "A", while
  // "QR==" is refused because its spare bits are 0001. Three hold 18 bits, two bytes and 2 spare.
  // Empty text gives an empty string.
  if (PADDING_FOR[data % 4] != padding || (bits & ((1u << held) - 1)) != 0) return not_base64;
  return out;
}

Result<PublicKey> read_public_key(std::string_view pem) {
  constexpr std::string_view BEGIN = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view END = "-----END PUBLIC KEY-----";
  const size_t first = pem.find_first_not_of(" \t\r\n");
  // The npos test must come first, as substr throws for a start past the end.
  if (first == std::string_view::npos || pem.substr(first, BEGIN.size()) != BEGIN) {
    return bad_key("no PEM public key");
  }
  const size_t body = first + BEGIN.size();
  const size_t end = pem.find(END, body);
  if (end == std::string_view::npos) return bad_key("the PEM block has no end");
  if (pem.find_first_not_of(" \t\r\n", end + END.size()) != std::string_view::npos) {
    return bad_key("text after the PEM block");
  }
  Result<std::string> der = decode_base64(pem.substr(body, end - body));
  if (!der.ok()) return bad_key("the PEM body is not base64");
  // The size is compared first so that memcmp never reads past a short result.
  if (der->size() != P256_SPKI_SIZE ||
      std::memcmp(der->data(), P256_SPKI_PREFIX, sizeof P256_SPKI_PREFIX) != 0) {
    return bad_key("not an uncompressed P-256 point");
  }
  PublicKey key;
  key.spki = std::move(der).value();
  std::memcpy(key.point.data(), key.spki.data() + sizeof P256_SPKI_PREFIX, 64);
  const Sha256Digest digest = sha256(key.spki);
  key.id = hex_upper(digest.data(), 16);
  return key;
}

Result<std::array<uint8_t, 64>> signature_rs(std::string_view der) {
  // The smallest form is 8 bytes: a 2-byte header and two 3-byte integers. The largest integers
  // take 35 bytes each, 70 together, so a one-byte length is enough.
  if (der.size() < 8 || static_cast<uint8_t>(der[0]) != 0x30 ||
      static_cast<uint8_t>(der[1]) != der.size() - 2) {
    return bad_signature("not a DER sequence");
  }
  std::array<uint8_t, 64> rs{};
  size_t at = 2;
  // The calls must run in this order, because the first leaves `at` where the second integer
  // starts. Ending anywhere but at the last byte means something follows s.
  if (!read_integer(der, at, rs.data()) || !read_integer(der, at, rs.data() + 32) ||
      at != der.size()) {
    return bad_signature("not two DER integers");
  }
  const auto zero = [](const uint8_t* p) {
    return std::all_of(p, p + 32, [](uint8_t b) { return b == 0; });
  };
  // read_integer lets the encoding 02 01 00 through, and ECDSA needs both r and s to be at least
  // 1.
  if (zero(rs.data()) || zero(rs.data() + 32)) return bad_signature("a zero integer");
  return rs;
}

}  // namespace qorva
