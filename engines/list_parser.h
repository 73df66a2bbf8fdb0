#pragma once
// Reading a hash list file in one streaming pass: the JSON value's shape decides which values
// become entries (file_hashes array / its member names / its characters, a top-level array).
// A hand-written parser takes the ordinary files; anything it does not know for sure (broken
// input, deep nesting, very long texts, ...) goes to nlohmann's SAX parser from the start, so
// results and error texts are always those of nlohmann's grammar. Numbers are kept by their
// exact value, never as doubles.
#include <cstddef>
#include <string>
#include <string_view>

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

// The longest text (its bytes between the quotes, as written in the file) or number that a
// list may hold anywhere. A digest is 64 bytes; a list with anything longer than this is
// refused before it is held whole, so a load costs memory in proportion to its entries.
inline constexpr size_t LIST_MAX_TOKEN_BYTES = size_t{1} << 20;

// Replaces out with the file's entries. On failure out is left empty. Never throws.
// chunk_bytes is the read size (small values let tests cut tokens at every place).
ListLoadResult load_hash_list(const std::string& path, DigestSet& out,
                              ListParser parser = ListParser::automatic,
                              size_t chunk_bytes = size_t{1} << 20);

// The text under which a JSON number (its literal, valid JSON) is kept: literals equal in
// exact value give the same text (1, 1.0, 10e-1 and 1e0 are one entry), different values never
// do, however large or small (1e400, 2e400, 18446744073709551616 and 18446744073709551617 are
// four entries).
std::string canonical_number_text(std::string_view literal);

}  // namespace qorva
