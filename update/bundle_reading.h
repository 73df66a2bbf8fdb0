#pragma once
// Inside the update room: the one reading of a bundle that verifying, unpacking, applying a
// delta and the builder's reading of an earlier bundle share. Members pass through a sink as
// they are checked.
#include <cstddef>
#include <string>

#include "update/bundle.h"

namespace qorva::bundle_reading {

class MemberSink {
 public:
  virtual ~MemberSink() = default;
  virtual Result<> begin(const BundleMember& member) = 0;
  virtual Result<> data(const char* bytes, size_t size) = 0;
  // The member's bytes all came and matched the manifest.
  virtual Result<> end() = 0;
};

struct Request {
  // The signature is checked against these keys; or, with `expected`, the manifest and its
  // signature must be those of a bundle verified before. With neither, the signature is not
  // checked: only for the builder, reading a bundle of its own as the base of a delta.
  const KeyRing* keys = nullptr;
  const VerifiedBundle* expected = nullptr;
  MemberSink* sink = nullptr;
  // Stop once the manifest is read (its members are not checked then).
  bool manifest_only = false;
};

Result<VerifiedBundle> read_bundle(const std::string& path, const Request& request);

}  // namespace qorva::bundle_reading
