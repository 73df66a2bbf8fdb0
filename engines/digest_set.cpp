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

void DigestSet::add_text(std::string_view entry) {
  if (auto d = parse_sha256_upper_hex(entry)) {
    _insert_digest(*d);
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
  const size_t cap = slots_.size();
  for (size_t i = _home(d);; i = (i + 1 == cap) ? 0 : i + 1) {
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
  auto d = parse_sha256_upper_hex(upper_hex);
  return d && contains(*d);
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
