#pragma once
// The entries of a hash list: upper-case SHA-256 digests as 32-byte values in a flat open-
// addressing set; every other entry (lower case, other lengths, numbers, ...) is kept only as a
// distinct value so that it is counted and never matches.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/digest.h"

namespace qorva {

class DigestSet {
 public:
  // Adds a text entry: a digest when it is 64 upper-case hex digits, else an "other" entry.
  void add_text(std::string_view entry);
  // Adds a non-text entry (number, true, false, null) by its canonical JSON text, kept apart from
  // texts: the number 1 and the text "1" are two entries.
  void add_other_value(std::string_view json_text);
  // Adds digests in a batch: their slots are fetched ahead, so the loads of a large list
  // do not wait on memory one digest at a time.
  void add_digests(const Sha256Digest* digests, size_t n);
  // The digest of exactly 64 upper-case hex digits.
  static bool parse_digest(std::string_view text, Sha256Digest* out);
  bool contains(const Sha256Digest& d) const;
  bool contains_hex(std::string_view upper_hex) const;
  size_t size() const { return digest_count_ + others_.size(); }
  size_t digest_count() const { return digest_count_; }
  void clear();
  // Room for n digests without rehashing.
  void reserve(size_t n);
  // Every entry as text, sorted: digests in hex, texts as "s:<text>", other values as
  // "v:<json>". For diagnostics and tests; not a hot path.
  std::vector<std::string> sorted_entries() const;
  bool operator==(const DigestSet& other) const;

 private:
  void _insert_digest(const Sha256Digest& d);
  void _insert_at(size_t home, const Sha256Digest& d);
  void _rehash(size_t capacity);
  size_t _home(const Sha256Digest& d) const;

  // Linear probing over slots_; the all-zero digest marks an empty slot, so the zero digest
  // itself is held by has_zero_. Any capacity works: the home slot comes from a multiply-high.
  std::vector<Sha256Digest> slots_;
  size_t digest_count_ = 0;  // includes the zero digest
  bool has_zero_ = false;
  std::unordered_set<std::string> others_;
};

}  // namespace qorva
