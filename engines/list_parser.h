#pragma once
// Reading a hash list file in one streaming pass: the JSON value's shape decides which values
// become entries (file_hashes array / its member names / its characters, a top-level array).
// A hand-written parser takes the ordinary files; anything it does not know for sure (broken
// input, numbers out of range, ...) goes to nlohmann's SAX parser from the start, so results
// and error texts are always those of nlohmann's grammar.
#include <cstddef>
#include <string>

#include "engines/digest_set.h"

namespace qorva {

enum class ListParser {
  automatic,  // fast path, full parser when the fast path gives up
  fast_only,  // fast path alone (tests): fast_gave_up tells when it had to stop
  full_only,  // nlohmann's SAX parser alone (tests, reference)
};

struct ListLoadResult {
  bool ok = false;
  std::string error;          // the failure's description when !ok
  bool fast_gave_up = false;  // the fast path met input it leaves to the full parser
};

// Replaces out with the file's entries. On failure out is left empty. Never throws.
// chunk_bytes is the read size (small values let tests cut tokens at every place).
ListLoadResult load_hash_list(const std::string& path, DigestSet& out,
                              ListParser parser = ListParser::automatic,
                              size_t chunk_bytes = size_t{1} << 20);

// The text under which a JSON number is kept: numbers equal in value give the same text
// (1, 1.0 and 1e0 are one entry).
std::string canonical_number_text(double value);

}  // namespace qorva
