#pragma once
// Making a signed bundle of an Engine folder, with digest feeds added to its lists, or a delta
// against an earlier full bundle. The maintainer's tool's work (signing is Linux's alone).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "update/digest_feed.h"
#include "update/manifest.h"

namespace qorva {

// What signs a manifest: the key's id and the DER signature over the manifest's bytes.
struct Signer {
  std::string key_id;
  bool demo = false;  // a demonstration key: its bundles are demonstration content
  std::function<Result<std::string>(std::string_view manifest)> sign;
};

// The signer of a PEM private key file ("<id>.key", or "<id>.demo.key" for a demonstration
// key), by the platform's signing (Linux).
Result<Signer> signer_of_key_file(const std::string& key_file);

struct BuildRequest {
  std::string engine_dir;
  Signer signer;
  uint64_t content_version = 0;
  std::vector<std::string> black_feeds;
  std::vector<std::string> white_feeds;
  // A delta against this full bundle: its path, or its content version, which names the full
  // bundle of that version in the folder of `out`.
  std::optional<std::string> base;
  std::string out;  // must not exist
  int64_t created = 0;
};

struct BuildReport {
  Manifest manifest;
  std::string key_id;
  std::string base_path;  // the bundle a delta was made against
  std::vector<FeedReport> feeds;
  // Entries of the Engine folder's lists that the list loader never matches (not upper-case
  // SHA-256 digests), left out of the bundle.
  uint64_t left_out = 0;
  uint64_t bundle_size = 0;
};

// Errors name what failed: the key, a list, a feed, the base, the output.
Result<BuildReport> build_bundle(const BuildRequest& request);

}  // namespace qorva
