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
  // Adds a non-text entry (number, true, false, null) by its JSON text, kept apart from texts.
  void add_other_value(std::string_view json_text);
  bool contains(const Sha256Digest& d) const;
  bool contains_hex(std::string_view upper_hex) const;
  size_t size() const { return digest_count_ + others_.size(); }
  size_t digest_count() const { return digest_count_; }
  void clear();
  void reserve(size_t n);

 private:
  void insert_digest(const Sha256Digest& d);
  void grow();
  std::vector<Sha256Digest> slots_;  // all-zero = empty; the zero digest lives in has_zero_
  std::vector<uint8_t> used_;
  size_t digest_count_ = 0;
  bool has_zero_ = false;
  std::unordered_set<std::string> others_;
};

}  // namespace qorva
