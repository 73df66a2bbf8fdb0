#pragma once
// A signed content bundle (docs/bundle-format.md): read and checked whole before anything is
// written, then unpacked into a new folder, or, for a delta, applied over the Engine folder of
// exactly the content version it was made against. The reader trusts nothing in the file: every
// fault is refused with its own BundleRefusal code and a text saying what was wrong.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/signature.h"
#include "update/manifest.h"
#include "update/refusal.h"

namespace qorva {

inline constexpr std::string_view MANIFEST_NAME = "manifest.json";
inline constexpr std::string_view SIGNATURE_NAME = "manifest.sig";
inline constexpr std::string_view SIGNATURE_ALGORITHM = "ECDSA-P256-SHA256";
// What a bundle may be: the file, its manifest, its signature, a delta's list of digests held
// in memory while it is applied. Anything larger is refused before it is read.
inline constexpr uint64_t BUNDLE_MAX_BYTES = uint64_t{4} << 30;
inline constexpr uint64_t MANIFEST_MAX_BYTES = uint64_t{1} << 20;
inline constexpr uint64_t SIGNATURE_MAX_BYTES = uint64_t{4} << 10;
inline constexpr uint64_t DELTA_MEMBER_MAX_BYTES = uint64_t{512} << 20;
// Zeros that may follow the archive's end (tar programs fill their last record).
inline constexpr uint64_t TRAILING_ZEROS_MAX = uint64_t{64} << 10;

// A trusted key of an install's keys folder (Engine/keys/).
struct TrustedKey {
  PublicKey key;
  bool demo = false;  // a demonstration key: "<id>.demo.pub"
  std::string file;
};

struct KeyRing {
  std::vector<TrustedKey> keys;
  // Files of the folder that were not taken as keys, with why ("<file>: <reason>").
  std::vector<std::string> skipped;
  const TrustedKey* find(std::string_view id) const;
};

// The keys of a folder: every "<id>.pub" and "<id>.demo.pub" whose PEM is a P-256 public key
// whose id is <id>; other files are skipped and said. An unreadable or missing folder is an
// error (BundleRefusal::unknown_key): no key is trusted then.
Result<KeyRing> load_keys(const std::string& folder);

// A bundle whose every byte was checked.
struct VerifiedBundle {
  std::string path;
  Manifest manifest;
  std::string manifest_text;   // the signed bytes
  std::string signature_text;  // the signature member as it stands
  std::string key_id;
  bool demo_key = false;
  uint64_t file_size = 0;
};

// Reads the bundle at `path` whole and checks it: the archive's form, the signature over the
// manifest by a key of the ring (first, before the manifest is read), the manifest, every
// member's path, kind, size and SHA-256 against it, and that nothing else is there. Writes
// nothing.
Result<VerifiedBundle> verify_bundle(const std::string& path, const KeyRing& keys);
// The same with the keys of a folder.
Result<VerifiedBundle> verify_bundle(const std::string& path, const std::string& keys_folder);

// Unpacks a verified full bundle into `target`, which must not exist yet (its parent must): its
// members under their paths, and its manifest and signature as manifest.json and manifest.sig,
// each file flushed. The bundle is read again and must be the one verified, every member
// checked again as it is written; after any failure the target is removed.
// BundleRefusal::not_applicable for a delta, ::write_failed when the folder cannot be written.
Result<> unpack_bundle(const VerifiedBundle& bundle, const std::string& target);

// Applies a verified delta over the Engine folder `base` into `target` (new, as above): the
// lists it changes are rewritten with their digests added and removed and must come out as the
// manifest says to the byte, the members it carries whole are written, the rest of the base's
// files copied. BundleRefusal::wrong_base when the base is not the content version the delta
// was made against, or its lists are not what the delta expects (then the full bundle is the
// way); ::not_applicable for a full bundle.
Result<> apply_delta(const VerifiedBundle& delta, const std::string& base,
                     const std::string& target);

// The manifest that the bundle which made an Engine folder left in it (not checked against any
// key: the folder is the install's own). BundleRefusal::unreadable when it has none.
Result<Manifest> read_engine_manifest(const std::string& engine_folder);

// The Engine folder's files a bundle may hold.
bool is_engine_member(std::string_view path);
// A member's path under a folder, in the system's own form.
std::string member_location(const std::string& folder, std::string_view member_path);

}  // namespace qorva
