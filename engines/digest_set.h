#pragma once
// The entries of a hash list: upper-case SHA-256 digests as 32-byte values in a flat open-
// addressing set; every other entry (lower case, other lengths, numbers, ...) is kept only as a
// distinct value so that it is counted and never matches.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"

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
  // The upper-case digests, the only entries that match, in no particular order.
  std::vector<Sha256Digest> digests() const;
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

  // Every other entry, as a type letter and its text. The texts lie one after another in
  // blocks and an open-addressing table holds an 8-byte reference to each: a few bytes beyond
  // the text itself, where a node-based set of strings costs some 70 bytes an entry.
  class TextSet {
   public:
    void insert(std::string_view key);
    bool contains(std::string_view key) const;
    size_t size() const { return count_; }
    template <typename F>
    void for_each(F visit) const {
      for (uint64_t ref : slots_) {
        if (ref != 0) visit(_text(ref));
      }
    }

   private:
    static constexpr size_t BLOCK = size_t{4} << 20;
    static constexpr unsigned POSITION_BITS = 22;  // within a block
    static constexpr unsigned TAG_SHIFT = 48;      // hash bits kept in the reference
    std::string_view _text(uint64_t ref) const;
    uint64_t _store(std::string_view key);
    // The slot holding key, or the empty slot where it would go.
    size_t _slot(std::string_view key, uint64_t hash) const;
    void _grow();

    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t current_ = 0;           // the block that takes small texts
    size_t used_ = BLOCK;          // bytes taken in it; full until the first one exists
    std::vector<uint64_t> slots_;  // 0 is empty
    size_t count_ = 0;
  };

  FlatTable digests_;
  // 64 lower-case hex digits: common in lists made with everyday tools, so kept as 32 bytes
  // each instead of as texts. They never match.
  FlatTable lower_hex_;
  TextSet others_;
  size_t expected_ = 0;
};

}  // namespace qorva
