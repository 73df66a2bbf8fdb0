#pragma once
// Why a bundle was refused: each fault has its own code, carried by the Error of a Result, so a
// caller (qorva-update, the page, a test) tells them apart and says them.
#include <system_error>
#include <type_traits>

#include "platform/result.h"

namespace qorva {

enum class BundleRefusal {
  unreadable = 1,     // the file cannot be opened or read
  too_large,          // the file, or a member, is larger than a bundle may be
  truncated,          // the file ends inside the archive
  not_a_bundle,       // no ustar archive beginning with a manifest and its signature
  damaged_header,     // a header's checksum or number fields are wrong
  special_member,     // a link, a device, a folder or an extended header
  unsafe_path,        // a member path that is absolute, has "..", "." or an empty part, ...
  bad_name,           // a member name that is not UTF-8 or holds control characters
  duplicate_member,   // a path twice, in the archive or in the manifest
  unexpected_member,  // a member the manifest does not name (or not in its order)
  missing_member,     // a member the manifest names and the archive lacks
  member_mismatch,    // a member whose size or SHA-256 differs from the manifest's
  unknown_key,        // signed by a key that the keys folder does not hold
  bad_signature,      // the signature is malformed or does not match the manifest
  bad_manifest,       // the manifest is not what a manifest must be
  newer_format,       // a manifest of a format this program does not know
  demo_key,           // a demonstration key signed content that does not say it is one
  trailing_data,      // anything but zeros after the end of the archive
  wrong_base,         // a delta over other content than the one it was made against
  not_applicable,     // a delta given to unpack, or a full bundle given to the delta's apply
  write_failed,       // the target folder could not be made or written
};

}  // namespace qorva

namespace std {
template <>
struct is_error_code_enum<qorva::BundleRefusal> : true_type {};
}  // namespace std

namespace qorva {

const std::error_category& bundle_refusal_category();
inline std::error_code make_error_code(BundleRefusal refusal) {
  return {static_cast<int>(refusal), bundle_refusal_category()};
}
// The refusal with its own detail: "<what the code says>: <detail>".
Error refusal(BundleRefusal code, const std::string& detail);

}  // namespace qorva
