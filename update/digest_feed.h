#pragma once
// Digest feeds: plain text that adds SHA-256 digests to a list on the way into a bundle. One
// digest a line, in either case, or a "<digest>:<size>:<name>" line (the size in digits or
// "*"); blank lines and lines beginning with '#' are skipped, and so is a " #" comment after a
// digest. Every other line is bad: counted, and the first few said by their numbers.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/result.h"

namespace qorva {

inline constexpr size_t FEED_BAD_LINES_SHOWN = 5;

struct FeedReport {
  std::string path;
  uint64_t lines = 0;
  uint64_t digests = 0;  // read, repeats included
  uint64_t bad_lines = 0;
  std::vector<uint64_t> bad_line_numbers;  // the first FEED_BAD_LINES_SHOWN, from 1
};

// Appends the feed's digests to `out`. Fails only when the file cannot be read.
Result<FeedReport> read_digest_feed(const std::string& path, std::vector<Sha256Digest>& out);

// Sorts the digests and drops repeats, in place.
void sort_unique_digests(std::vector<Sha256Digest>& digests);

}  // namespace qorva
