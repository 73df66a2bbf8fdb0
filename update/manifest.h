#pragma once
// A bundle's manifest: what the bundle holds, which content version it is, and for a delta what
// it changes. Its exact bytes are what the signature covers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"
#include "platform/result.h"

namespace qorva {

inline constexpr int BUNDLE_FORMAT = 1;

struct BundleMember {
  std::string path;  // relative to the Engine folder, parts split by '/'
  uint64_t size = 0;
  Sha256Digest sha256{};
  bool operator==(const BundleMember&) const = default;
};

// A delta's change of one list: the sorted 32-byte digests added and removed (members of the
// bundle), and what the list file must be afterwards.
struct ListChange {
  std::string list;     // "black" or "white"
  std::string path;     // the list file in the Engine folder
  std::string added;    // member path
  std::string removed;  // member path
  uint64_t added_count = 0;
  uint64_t removed_count = 0;
  uint64_t result_count = 0;
  uint64_t result_size = 0;
  Sha256Digest result_sha256{};
  bool operator==(const ListChange&) const = default;
};

struct Manifest {
  int format = BUNDLE_FORMAT;
  uint64_t content_version = 0;  // monotonic, from 1
  int64_t created = 0;           // seconds since the epoch, UTC
  bool demo = false;             // demonstration content
  std::vector<BundleMember> members;
  // The Engine folder's files that applying the bundle replaces.
  std::vector<std::string> replaces;
  // A delta: the content version it applies over, and its list changes.
  std::optional<uint64_t> base_version;
  std::vector<ListChange> changes;
  // The number of digests in each list of the content (after a delta: the result's).
  uint64_t black_count = 0;
  uint64_t white_count = 0;

  bool is_delta() const { return base_version.has_value(); }
  const BundleMember* member(std::string_view path) const;
  // The manifest's text (JSON), as the builder writes and signs it.
  std::string text() const;
  bool operator==(const Manifest&) const = default;
};

// Reads a manifest's text. Refusals: BundleRefusal::newer_format for a format above
// BUNDLE_FORMAT, ::bad_manifest for anything else amiss, ::unsafe_path / ::bad_name /
// ::duplicate_member for its paths.
Result<Manifest> parse_manifest(std::string_view text);

// Whether a member path may be written under a folder on every system: relative, parts split by
// '/', none empty, "." or "..", no backslash, colon or control character, no part a Windows
// device name or ending in a dot or a space, valid UTF-8, at most 100 bytes. Refusal codes as
// above.
Result<> check_member_path(std::string_view path);

// "2027-01-03T21:46:48Z" for seconds since the epoch, and back (absent for any other form).
std::string utc_time_text(int64_t seconds);
std::optional<int64_t> parse_utc_time_text(std::string_view text);

}  // namespace qorva
