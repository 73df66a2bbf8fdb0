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
  size_t size() const { return digests_.count + lower_hex_.count + others_.size(); }
  size_t digest_count() const { return digests_.count; }
  void clear();
  // Room for n digests without rehashing.
  void reserve(size_t n) { digests_.reserve(n); }
  // About n entries of one kind are coming: the table that receives the first of them makes
  // room for n at once (a list of lower-case digests reserves nothing for upper-case ones).
  void expect(size_t n) { expected_ = n; }
  // Every entry as text, sorted: digests in hex, texts as "s:<text>", other values as
  // "v:<json>". For diagnostics and tests; not a hot path.
  std::vector<std::string> sorted_entries() const;
  bool operator==(const DigestSet& other) const;

 private:
  // Linear probing over 32-byte slots; the all-zero value marks an empty slot, so the zero
  // value itself is held by has_zero. Any capacity works: the home slot comes from a
  // multiply-high.
  struct FlatTable {
    std::vector<Sha256Digest> slots;
    size_t count = 0;  // includes the zero value
    bool has_zero = false;
    void insert(const Sha256Digest& d, size_t expected);
    void insert_at(size_t home, const Sha256Digest& d);
    // Room for `more` inserts beyond count.
    void make_room(size_t more, size_t expected);
    void reserve(size_t n);
    void rehash(size_t capacity);
    size_t home(const Sha256Digest& d) const;
    bool contains(const Sha256Digest& d) const;
    bool operator==(const FlatTable& other) const;
  };

  FlatTable digests_;
  // 64 lower-case hex digits: common in lists made with everyday tools, so kept as 32 bytes
  // each instead of as texts. They never match.
  FlatTable lower_hex_;
  std::unordered_set<std::string> others_;
  size_t expected_ = 0;
};

}  // namespace qorva
