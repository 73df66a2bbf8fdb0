#include "engines/digest_set.h"

#include <algorithm>
#include <cstring>

namespace qorva {
namespace {

constexpr char TEXT_PREFIX = 's';
constexpr char VALUE_PREFIX = 'v';

inline uint64_t word(const Sha256Digest& d, size_t i) {
  uint64_t w;
  std::memcpy(&w, d.data() + 8 * i, 8);
  return w;
}

inline bool is_zero(const Sha256Digest& d) {
  return (word(d, 0) | word(d, 1) | word(d, 2) | word(d, 3)) == 0;
}

inline bool same(const Sha256Digest& a, const Sha256Digest& b) {
  return ((word(a, 0) ^ word(b, 0)) | (word(a, 1) ^ word(b, 1)) | (word(a, 2) ^ word(b, 2)) |
          (word(a, 3) ^ word(b, 3))) == 0;
}

}  // namespace

size_t DigestSet::_home(const Sha256Digest& d) const {
  // Real digests are uniform, but a list may hold made-up values that differ only in their
  // last bytes; mixing every word keeps those from piling onto one run of slots.
  uint64_t h = word(d, 0) * 0x9E3779B97F4A7C15ull;
  h ^= (word(d, 1) + (h >> 29)) * 0xC2B2AE3D27D4EB4Full;
  h ^= (word(d, 2) + (h >> 31)) * 0x165667B19E3779F9ull;
  h ^= (word(d, 3) + (h >> 27)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  return static_cast<size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
}

namespace {

struct HexTable {
  uint8_t value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = 0x10;  // not a digit
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) value['A' + i] = static_cast<uint8_t>(10 + i);
  }
};
constexpr HexTable HEX;

}  // namespace

bool DigestSet::parse_digest(std::string_view text, Sha256Digest* out) {
  if (text.size() != 64) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  uint8_t bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t hi = HEX.value[p[2 * i]], lo = HEX.value[p[2 * i + 1]];
    bad |= hi | lo;
    (*out)[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
  }
  return (bad & 0x10) == 0;
}

void DigestSet::add_text(std::string_view entry) {
  Sha256Digest d;
  if (parse_digest(entry, &d)) {
    _insert_digest(d);
    return;
  }
  std::string key;
  key.reserve(entry.size() + 1);
  key.push_back(TEXT_PREFIX);
  key.append(entry);
  others_.insert(std::move(key));
}

void DigestSet::add_other_value(std::string_view json_text) {
  std::string key;
  key.reserve(json_text.size() + 1);
  key.push_back(VALUE_PREFIX);
  key.append(json_text);
  others_.insert(std::move(key));
}

void DigestSet::_insert_digest(const Sha256Digest& d) {
  if (is_zero(d)) {
    if (!has_zero_) {
      has_zero_ = true;
      ++digest_count_;
    }
    return;
  }
  // Grow past three quarters full: linear probing degrades quickly beyond that.
  if ((digest_count_ + 1) * 4 > slots_.size() * 3) _rehash(std::max<size_t>(64, slots_.size() * 2));
  _insert_at(_home(d), d);
}

void DigestSet::add_digests(const Sha256Digest* digests, size_t n) {
  constexpr size_t BATCH = 16;
  size_t homes[BATCH];
  while (n > 0) {
    const size_t k = std::min(n, BATCH);
    // Room first, so that the homes stay valid for the whole batch.
    if ((digest_count_ + k + 1) * 4 > slots_.size() * 3) {
      size_t cap = std::max<size_t>(64, slots_.size() * 2);
      while ((digest_count_ + k + 1) * 4 > cap * 3) cap *= 2;
      _rehash(cap);
    }
    for (size_t i = 0; i < k; ++i) {
      homes[i] = _home(digests[i]);
      __builtin_prefetch(&slots_[homes[i]], 1);
    }
    for (size_t i = 0; i < k; ++i) {
      if (is_zero(digests[i])) {
        _insert_digest(digests[i]);
      } else {
        _insert_at(homes[i], digests[i]);
      }
    }
    digests += k;
    n -= k;
  }
}

void DigestSet::_insert_at(size_t home, const Sha256Digest& d) {
  const size_t cap = slots_.size();
  for (size_t i = home;; i = (i + 1 == cap) ? 0 : i + 1) {
    Sha256Digest& s = slots_[i];
    if (is_zero(s)) {
      s = d;
      ++digest_count_;
      return;
    }
    if (same(s, d)) return;
  }
}

void DigestSet::_rehash(size_t capacity) {
  std::vector<Sha256Digest> old;
  old.swap(slots_);
  slots_.assign(capacity, Sha256Digest{});
  for (const Sha256Digest& d : old) {
    if (is_zero(d)) continue;
    for (size_t i = _home(d);; i = (i + 1 == capacity) ? 0 : i + 1) {
      if (is_zero(slots_[i])) {
        slots_[i] = d;
        break;
      }
    }
  }
}

void DigestSet::reserve(size_t n) {
  // Two thirds full after n inserts: short probe runs for the misses that most look-ups are.
  const size_t want = n + n / 2 + 1;
  if (want > slots_.size()) _rehash(want);
}

bool DigestSet::contains(const Sha256Digest& d) const {
  if (is_zero(d)) return has_zero_;
  const size_t cap = slots_.size();
  if (cap == 0) return false;
  for (size_t i = _home(d);; i = (i + 1 == cap) ? 0 : i + 1) {
    const Sha256Digest& s = slots_[i];
    if (is_zero(s)) return false;
    if (same(s, d)) return true;
  }
}

bool DigestSet::contains_hex(std::string_view upper_hex) const {
  Sha256Digest d;
  return parse_digest(upper_hex, &d) && contains(d);
}

void DigestSet::clear() {
  std::vector<Sha256Digest>().swap(slots_);
  digest_count_ = 0;
  has_zero_ = false;
  others_.clear();
}

std::vector<std::string> DigestSet::sorted_entries() const {
  std::vector<std::string> out;
  out.reserve(size());
  if (has_zero_) out.push_back(hex_upper(Sha256Digest{}));
  for (const Sha256Digest& d : slots_) {
    if (!is_zero(d)) out.push_back(hex_upper(d));
  }
  for (const std::string& o : others_) out.push_back(std::string(1, o[0]) + ":" + o.substr(1));
  std::sort(out.begin(), out.end());
  return out;
}

bool DigestSet::operator==(const DigestSet& other) const {
  if (digest_count_ != other.digest_count_ || has_zero_ != other.has_zero_ ||
      others_ != other.others_) {
    return false;
  }
  for (const Sha256Digest& d : slots_) {
    if (!is_zero(d) && !other.contains(d)) return false;
  }
  return true;
}

}  // namespace qorva
