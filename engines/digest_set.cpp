/*
 * Splits the entries of a hash list by form into three stores. 64 upper-case hex digits and 64
 * lower-case ones become 32-byte values in two linear-probing tables; the rest stay as bytes
 * behind a one-letter prefix. Only the upper-case table answers DigestSet::contains, while all
 * three count towards size, equality and the sorted listing. The probe loops end only at an empty
 * slot or an equal entry, so room must be made before an insert. Entries are never removed singly,
 * so an empty slot proves that a value is absent.
 */
#include "engines/digest_set.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace qorva {
namespace {

// First byte of each key in others_. It keeps equal characters of different JSON types apart: the
// text null is stored as snull, the value null as vnull.
constexpr char TEXT_PREFIX = 's';
constexpr char VALUE_PREFIX = 'v';

// memcpy reads the word without any demand on alignment. The value depends on the machine's byte
// order, which changes slot positions but no look-up result.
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

// Hex digit values; 0x10 marks a byte that is no digit of the table's case.
struct HexTable {
  uint8_t value[256];
  constexpr explicit HexTable(char ten) : value() {
    for (int i = 0; i < 256; ++i) value[i] = 0x10;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) value[ten + i] = static_cast<uint8_t>(10 + i);
  }
};
constexpr HexTable UPPER_HEX('A');
constexpr HexTable LOWER_HEX('a');

// Bad digits are gathered in one flag and tested once at the end, so out may be overwritten even
// when the result is false. With the upper-case table "4B" gives 4 and 11, thus 0x4B, while "4b"
// sets the 0x10 bit and fails.
bool parse_hex(const HexTable& table, std::string_view text, Sha256Digest* out) {
  if (text.size() != 64) return false;
  // Unsigned, because a byte above 127 would otherwise be a negative table index.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  uint8_t bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t hi = table.value[p[2 * i]], lo = table.value[p[2 * i + 1]];
    bad |= hi | lo;
    (*out)[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
  }
  return (bad & 0x10) == 0;
}

std::string hex_lower(const Sha256Digest& d) {
  std::string s = hex_upper(d);
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

size_t DigestSet::FlatTable::home(const Sha256Digest& d) const {
  // Real digests are uniform, but a list may hold made-up values that differ only in their
  // last bytes; mixing every word keeps those from piling onto one run of slots.
  uint64_t h = word(d, 0) * 0x9E3779B97F4A7C15ull;
  h ^= (word(d, 1) + (h >> 29)) * 0xC2B2AE3D27D4EB4Full;
  h ^= (word(d, 2) + (h >> 31)) * 0x165667B19E3779F9ull;
  h ^= (word(d, 3) + (h >> 27)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  // Takes the high half of the product, which maps h onto 0 to size - 1 for any capacity: h = 2^63
  // with 100 slots gives slot 50. The result holds only until the next rehash.
  return static_cast<size_t>((static_cast<unsigned __int128>(h) * slots.size()) >> 64);
}

// expected counts only while the table has no slots yet. After that, growth at least doubles: with
// 64 slots and 47 entries, one more gives 49 * 4 = 196 > 192, so the table goes to 128.
void DigestSet::FlatTable::make_room(size_t more, size_t expected) {
  if (slots.empty() && expected > 0) reserve(expected);
  // Grow past three quarters full: linear probing degrades quickly beyond that.
  if ((count + more + 1) * 4 > slots.size() * 3) {
    size_t cap = std::max<size_t>(64, slots.size() * 2);
    while ((count + more + 1) * 4 > cap * 3) cap *= 2;
    rehash(cap);
  }
}

void DigestSet::FlatTable::insert(const Sha256Digest& d, size_t expected) {
  if (is_zero(d)) {
    if (!has_zero) {
      has_zero = true;
      ++count;
    }
    return;
  }
  make_room(1, expected);
  insert_at(home(d), d);
}

// The caller has made room, computed the slot for the present capacity and ruled out the zero
// value, which would be counted without filling a slot. A duplicate leaves the table and count as
// they were.
void DigestSet::FlatTable::insert_at(size_t at, const Sha256Digest& d) {
  const size_t cap = slots.size();
  for (size_t i = at;; i = (i + 1 == cap) ? 0 : i + 1) {
    Sha256Digest& s = slots[i];
    if (is_zero(s)) {
      s = d;
      ++count;
      return;
    }
    if (same(s, d)) return;
  }
}

// The capacity must exceed the number of stored digests, or the probe below would not end. Count
// stays untouched, and as the old entries are distinct they need no comparison.
void DigestSet::FlatTable::rehash(size_t capacity) {
  std::vector<Sha256Digest> old;
  old.swap(slots);
  slots.assign(capacity, Sha256Digest{});
  for (const Sha256Digest& d : old) {
    if (is_zero(d)) continue;
    for (size_t i = home(d);; i = (i + 1 == capacity) ? 0 : i + 1) {
      if (is_zero(slots[i])) {
        slots[i] = d;
        break;
      }
    }
  }
}

void DigestSet::FlatTable::reserve(size_t n) {
  // Two thirds full after n inserts: short probe runs for the misses that most look-ups are.
  const size_t want = n + n / 2 + 1;
  if (want > slots.size()) rehash(want);
}

bool DigestSet::FlatTable::contains(const Sha256Digest& d) const {
  if (is_zero(d)) return has_zero;
  const size_t cap = slots.size();
  // Without slots there is no empty one to stop at, and the home slot would be out of range.
  if (cap == 0) return false;
  for (size_t i = home(d);; i = (i + 1 == cap) ? 0 : i + 1) {
    const Sha256Digest& s = slots[i];
    if (is_zero(s)) return false;
    if (same(s, d)) return true;
  }
}

bool DigestSet::FlatTable::operator==(const FlatTable& other) const {
  if (count != other.count || has_zero != other.has_zero) return false;
  // With equal counts of distinct values, one direction is enough. Capacity and slot order may
  // differ between equal tables.
  for (const Sha256Digest& d : slots) {
    if (!is_zero(d) && !other.contains(d)) return false;
  }
  return true;
}

// A reference holds 16 hash bits on top, then the block number plus one, then 22 bits of offset.
// The view points into a block, whose bytes stay put when blocks_ grows.
std::string_view DigestSet::TextSet::_text(uint64_t ref) const {
  const uint64_t where = ref & ((uint64_t{1} << TAG_SHIFT) - 1);
  const char* p = blocks_[(where >> POSITION_BITS) - 1].get() + (where & (BLOCK - 1));
  // A length in 7-bit groups, lowest first, then the bytes.
  size_t length = 0;
  // The high bit says that another group follows: bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    length |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return {p, length};
}

// Appends without looking for a duplicate; insert has done that. The result leaves the top 16 bits
// clear for the tag.
uint64_t DigestSet::TextSet::_store(std::string_view key) {
  char length[10];
  size_t n = 0;
  for (size_t v = key.size(); n == 0 || v > 0; v >>= 7) {
    length[n++] = static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
  }
  const size_t need = n + key.size();
  size_t block, at;
  if (need > BLOCK) {
    // A text larger than a block gets one of its own; small ones go on in the current block.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(need));
    block = blocks_.size() - 1;
    at = 0;
  } else {
    if (used_ + need > BLOCK) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(BLOCK));
      // Kept apart from the last index, since a large text may later append its own block while
      // small ones go on filling this one.
      current_ = blocks_.size() - 1;
      used_ = 0;
    }
    block = current_;
    at = used_;
    used_ += need;
  }
  char* p = blocks_[block].get() + at;
  std::memcpy(p, length, n);
  std::memcpy(p + n, key.data(), key.size());
  // The block number plus one keeps a reference from being 0, the mark of an empty slot: the first
  // text, in block 0 at offset 0, gives 1 << 22.
  return (static_cast<uint64_t>(block + 1) << POSITION_BITS) | at;
}

size_t DigestSet::TextSet::_slot(std::string_view key, uint64_t hash) const {
  const size_t cap = slots_.size();
  const uint64_t tag = hash >> TAG_SHIFT;
  size_t i = static_cast<size_t>((static_cast<unsigned __int128>(hash) * cap) >> 64);
  for (;; i = (i + 1 == cap) ? 0 : i + 1) {
    const uint64_t ref = slots_[i];
    if (ref == 0) return i;
    // The tag spares reading the text for most other entries, but equal tags prove nothing, so the
    // bytes decide.
    if ((ref >> TAG_SHIFT) == tag && _text(ref) == key) return i;
  }
}

// Moves only the references; the texts stay in their blocks. A reference keeps just 16 bits of the
// hash, so the full hash is computed again from the text.
void DigestSet::TextSet::_grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
  for (uint64_t ref : old) {
    if (ref == 0) continue;
    const std::string_view text = _text(ref);
    slots_[_slot(text, std::hash<std::string_view>{}(text))] = ref;
  }
}

void DigestSet::TextSet::insert(std::string_view key) {
  // Growing comes before the search, because it would make a slot index found earlier meaningless.
  // It also creates the first 64 slots.
  if ((count_ + 1) * 4 > slots_.size() * 3) _grow();
  const uint64_t hash = std::hash<std::string_view>{}(key);
  const size_t i = _slot(key, hash);
  if (slots_[i] != 0) return;
  slots_[i] = _store(key) | (hash >> TAG_SHIFT << TAG_SHIFT);
  ++count_;
}

bool DigestSet::TextSet::contains(std::string_view key) const {
  if (slots_.empty()) return false;
  return slots_[_slot(key, std::hash<std::string_view>{}(key))] != 0;
}

bool DigestSet::parse_digest(std::string_view text, Sha256Digest* out) {
  return parse_hex(UPPER_HEX, text, out);
}

// Text that mixes cases, such as 63 digits A and one a, parses with neither table and is kept as a
// text.
void DigestSet::add_text(std::string_view entry) {
  Sha256Digest d;
  if (parse_hex(UPPER_HEX, entry, &d)) {
    digests_.insert(d, expected_);
    return;
  }
  // Digits alone parse above, so this holds only texts with a lower-case letter: one text, one
  // 32-byte value.
  if (parse_hex(LOWER_HEX, entry, &d)) {
    lower_hex_.insert(d, expected_);
    return;
  }
  std::string key;
  key.reserve(entry.size() + 1);
  key.push_back(TEXT_PREFIX);
  key.append(entry);
  others_.insert(key);
}

void DigestSet::add_other_value(std::string_view json_text) {
  std::string key;
  key.reserve(json_text.size() + 1);
  key.push_back(VALUE_PREFIX);
  key.append(json_text);
  others_.insert(key);
}

void DigestSet::add_digests(const Sha256Digest* digests, size_t n) {
  constexpr size_t BATCH = 16;
  size_t homes[BATCH];
  while (n > 0) {
    const size_t k = std::min(n, BATCH);
    // Room first, so that the homes stay valid for the whole batch.
    digests_.make_room(k, expected_);
    for (size_t i = 0; i < k; ++i) {
      homes[i] = digests_.home(digests[i]);
      // Starts loading the slot for writing while the other homes are computed, so the second loop
      // finds it nearer.
      __builtin_prefetch(&digests_.slots[homes[i]], 1);
    }
    for (size_t i = 0; i < k; ++i) {
      if (is_zero(digests[i])) {
        // The zero value returns from insert before make_room, so no rehash can spoil the homes of
        // the rest of the batch.
        digests_.insert(digests[i], expected_);
      } else {
        digests_.insert_at(homes[i], digests[i]);
      }
    }
    digests += k;
    n -= k;
  }
}

bool DigestSet::contains(const Sha256Digest& d) const {
  return digests_.contains(d);
}

// Lower-case hex gives false even when the same text was added to the list.
bool DigestSet::contains_hex(std::string_view upper_hex) const {
  Sha256Digest d;
  return parse_digest(upper_hex, &d) && contains(d);
}

// Also forgets the expected number, so a reload that wants room in advance calls expect again.
void DigestSet::clear() {
  digests_ = FlatTable{};
  lower_hex_ = FlatTable{};
  others_ = TextSet{};
  expected_ = 0;
}

std::vector<std::string> DigestSet::sorted_entries() const {
  std::vector<std::string> out;
  out.reserve(size());
  if (digests_.has_zero) out.push_back(hex_upper(Sha256Digest{}));
  for (const Sha256Digest& d : digests_.slots) {
    if (!is_zero(d)) out.push_back(hex_upper(d));
  }
  // The zero value has no lower-case letter, so it never lands in lower_hex_.
  for (const Sha256Digest& d : lower_hex_.slots) {
    if (!is_zero(d)) out.push_back(std::string(1, TEXT_PREFIX) + ":" + hex_lower(d));
  }
  others_.for_each([&](std::string_view o) {
    // Each key starts with its prefix, so o[0] exists even for an empty text.
    out.push_back(std::string(1, o[0]) + ":" + std::string(o.substr(1)));
  });
  std::sort(out.begin(), out.end());
  return out;
}

bool DigestSet::operator==(const DigestSet& other) const {
  if (!(digests_ == other.digests_ && lower_hex_ == other.lower_hex_) ||
      others_.size() != other.others_.size()) {
    return false;
  }
  bool same_others = true;
  // for_each cannot stop early; after the first mismatch the && merely skips the remaining
  // look-ups.
  others_.for_each(
      [&](std::string_view o) { same_others = same_others && other.others_.contains(o); });
  return same_others;
}

std::vector<Sha256Digest> DigestSet::digests() const {
  std::vector<Sha256Digest> out;
  out.reserve(digests_.count);
  if (digests_.has_zero) out.push_back(Sha256Digest{});
  for (const Sha256Digest& d : digests_.slots) {
    if (d != Sha256Digest{}) out.push_back(d);
  }
  return out;
}

}  // namespace qorva
