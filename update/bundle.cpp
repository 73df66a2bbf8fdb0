/*
 * Reads signed update bundles, which are tar archives, checks them against their manifest, and
 * writes their content into a new folder. read_bundle does one forward pass: manifest and
 * signature first, then the members in the manifest's order, hashed as they go by. Verification
 * runs that pass with a key ring; unpacking and applying a delta run it again, expecting the same
 * texts and handing the members to a sink. A delta's digest lists stay in memory until they are
 * merged into the base's lists. A failure after the target was made removes the target.
 */
#include "update/bundle.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/text.h"
#include "platform/file_chunks.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/json_file.h"
#include "platform/new_file.h"
#include "platform/tree_ops.h"
#include "platform/tree_walk_folder.h"
#include "update/bundle_reading.h"
#include "update/list_text.h"
#include "update/tar.h"

namespace qorva {
namespace {

// 1 MiB, the most of a member that read_bundle holds at a time, whatever the member's size.
constexpr size_t CHUNK = size_t{1} << 20;

// Gives each refusal code its general text; refusal() puts that text before the detail of the
// case.
class BundleRefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qorva.bundle"; }
  std::string message(int code) const override {
    switch (static_cast<BundleRefusal>(code)) {
      case BundleRefusal::unreadable:
        return "the bundle cannot be read";
      case BundleRefusal::too_large:
        return "the bundle is too large";
      case BundleRefusal::truncated:
        return "the bundle is truncated";
      case BundleRefusal::not_a_bundle:
        return "not a bundle";
      case BundleRefusal::damaged_header:
        return "a damaged header";
      case BundleRefusal::special_member:
        return "a member that is no regular file";
      case BundleRefusal::unsafe_path:
        return "an unsafe member path";
      case BundleRefusal::bad_name:
        return "a bad member name";
      case BundleRefusal::duplicate_member:
        return "a duplicate member";
      case BundleRefusal::unexpected_member:
        return "a member the manifest does not name";
      case BundleRefusal::missing_member:
        return "a member is missing";
      case BundleRefusal::member_mismatch:
        return "a member differs from the manifest";
      case BundleRefusal::unknown_key:
        return "signed by an unknown key";
      case BundleRefusal::bad_signature:
        return "a bad signature";
      case BundleRefusal::bad_manifest:
        return "a bad manifest";
      case BundleRefusal::newer_format:
        return "a manifest of a newer format";
      case BundleRefusal::demo_key:
        return "a demonstration key signed real content";
      case BundleRefusal::trailing_data:
        return "data after the end of the archive";
      case BundleRefusal::wrong_base:
        return "the delta does not fit this content";
      case BundleRefusal::not_applicable:
        return "the bundle is not of this kind";
      case BundleRefusal::write_failed:
        return "the content could not be written";
    }
    // Reached only by a code that matches no case above.
    return "refused";
  }
};

// Takes digits of either case in pairs: "4a" becomes 4 * 16 + 10 = 74. An odd length or a foreign
// character gives nullopt, while empty input gives an empty string.
std::optional<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Exact names only. These members are digest lists for the merge and are never written to the
// target as files.
bool is_delta_member(std::string_view path) {
  return path == "delta/black.added" || path == "delta/black.removed" ||
         path == "delta/white.added" || path == "delta/white.removed";
}

// The bundle file, read forward only, never past its size as it was when opened.
class Stream {
 public:
  explicit Stream(RegularFile file) : file_(std::move(file)) {}
  uint64_t size() const { return file_.size(); }
  uint64_t left() const { return file_.size() - offset_; }

  Result<> read(char* into, size_t n) {
    // Tested before the file is touched, so a read that cannot be completed takes nothing.
    if (n > left()) return refusal(BundleRefusal::truncated, "it ends inside a member");
    size_t got = 0;
    // One read may return fewer bytes than asked for, so it goes on until n are there.
    while (got < n) {
      Result<size_t> r = file_.read(into + got, n - got);
      if (!r.ok()) return refusal(BundleRefusal::unreadable, r.error().message());
      // The size at opening promised more bytes, so the file has become shorter since.
      if (*r == 0) return refusal(BundleRefusal::truncated, "it ends inside a member");
      got += *r;
    }
    // Moves only after a complete read. After a failure the file may stand further on than
    // offset_, so a caller must stop at the first error.
    offset_ += n;
    return {};
  }

 private:
  RegularFile file_;
  uint64_t offset_ = 0;
};

// When end is set, the header was not filled in.
struct Entry {
  tar::Header header;
  bool end = false;  // the two zero blocks
};

// The stream must stand on a block boundary, with the previous member's content and padding
// already read. The flag `first` changes only the refusal: a file that fails at its very first
// header is called no bundle, a later failure means truncated or damaged.
Result<Entry> next_entry(Stream& s, bool first) {
  tar::Block block;
  if (s.left() < tar::BLOCK) {
    return refusal(first ? BundleRefusal::not_a_bundle : BundleRefusal::truncated,
                   "it ends where a header should be");
  }
  if (Result<> r = s.read(block.data(), block.size()); !r.ok()) return r.error();
  Entry e;
  if (tar::is_zero_block(block.data())) {
    // An archive that starts with its end mark has no manifest, so it is no bundle.
    if (first) return refusal(BundleRefusal::not_a_bundle, "it begins with zeros");
    if (s.left() < tar::BLOCK) return refusal(BundleRefusal::truncated, "it ends in its end mark");
    if (Result<> r = s.read(block.data(), block.size()); !r.ok()) return r.error();
    if (!tar::is_zero_block(block.data())) {
      return refusal(BundleRefusal::damaged_header, "a lone zero block inside the archive");
    }
    e.end = true;
    return e;
  }
  // The checksum and the fields are judged before the name, kind or size from this header is used.
  switch (tar::read_header(block, e.header)) {
    case tar::HeaderFault::none:
      break;
    case tar::HeaderFault::not_ustar:
      return refusal(first ? BundleRefusal::not_a_bundle : BundleRefusal::damaged_header,
                     "a header that is not ustar");
    case tar::HeaderFault::bad_checksum:
      return refusal(BundleRefusal::damaged_header, "a header's checksum is wrong");
    case tar::HeaderFault::bad_field:
      return refusal(BundleRefusal::damaged_header, "a header's size field is not a number");
    case tar::HeaderFault::long_name:
      return refusal(BundleRefusal::unsafe_path, "a member name beyond 100 bytes");
  }
  const std::string shown = shown_text(e.header.name);
  // Only regular files go on. Links, devices and folders stop here, so the code that writes
  // members never has to deal with them.
  switch (e.header.kind) {
    case tar::Kind::regular:
      break;
    case tar::Kind::link:
      return refusal(BundleRefusal::special_member, "a link: " + shown);
    case tar::Kind::device:
      return refusal(BundleRefusal::special_member, "a device or FIFO: " + shown);
    case tar::Kind::folder:
      return refusal(BundleRefusal::special_member, "a folder: " + shown);
    case tar::Kind::extended:
      return refusal(BundleRefusal::special_member, "an extended header: " + shown);
    case tar::Kind::other:
      return refusal(BundleRefusal::special_member, "a member of an unknown kind: " + shown);
  }
  const uint64_t room = s.left();
  // The cap comes before the sum below, so that a huge size cannot wrap around when the padding is
  // added.
  if (e.header.size > BUNDLE_MAX_BYTES) {
    return refusal(BundleRefusal::too_large,
                   shown + " says it has " + std::to_string(e.header.size) + " bytes");
  }
  // Content and padding must both fit in what is left: 700 bytes need 324 more to fill two blocks
  // of 512, so 1024 must remain.
  if (e.header.size + tar::padding_after(e.header.size) > room) {
    return refusal(BundleRefusal::truncated,
                   shown + " says it has " + std::to_string(e.header.size) +
                       " bytes, the file holds " + std::to_string(room) + " more");
  }
  return e;
}

// Brings the stream to the next block boundary, where next_entry expects it. Padding is always
// shorter than a block, so the buffer is large enough; a size that is a multiple of the block
// needs none.
Result<> skip_padding(Stream& s, uint64_t size) {
  char zeros[tar::BLOCK];
  const size_t n = tar::padding_after(size);
  if (Result<> r = s.read(zeros, n); !r.ok()) return r;
  return {};
}

// A small member (the manifest, the signature) read whole, up to `cap`.
Result<std::string> small_member(Stream& s, bool first, std::string_view name, uint64_t cap) {
  Result<Entry> e = next_entry(s, first);
  if (!e.ok()) return e.error();
  // Position matters as well as name: the manifest has to be the first member and the signature
  // the second.
  if (e->end || e->header.name != name) {
    return refusal(BundleRefusal::not_a_bundle, "it does not begin with " +
                                                    std::string(MANIFEST_NAME) + " and " +
                                                    std::string(SIGNATURE_NAME));
  }
  // The size comes from a header that no signature covers yet, so it is limited before memory is
  // taken for it.
  if (e->header.size > cap) {
    return refusal(BundleRefusal::too_large,
                   std::string(name) + " has " + std::to_string(e->header.size) + " bytes");
  }
  std::string text(static_cast<size_t>(e->header.size), '\0');
  if (Result<> r = s.read(text.data(), text.size()); !r.ok()) return r.error();
  if (Result<> r = skip_padding(s, e->header.size); !r.ok()) return r.error();
  return text;
}

// The key id is only what the bundle claims until a key ring knows it; der holds the decoded
// bytes, not the hexadecimal text.
struct Signature {
  std::string key_id;
  std::string der;
};

// Turns the signature member into bytes that verify_signature can use, without verifying anything
// itself. Each fault, from broken JSON to bad hexadecimal, is reported as bad_signature.
Result<Signature> parse_signature(const std::string& text) {
  Result<nlohmann::json> j = parse_json_text(text);
  auto bad = [](const std::string& why) { return refusal(BundleRefusal::bad_signature, why); };
  if (!j.ok() || !j->is_object()) return bad("the signature member is not a JSON object");
  const auto key = j->find("key_id"), alg = j->find("algorithm"), sig = j->find("signature");
  // The types are tested first because get<std::string>() throws on a value that is no string.
  if (key == j->end() || !key->is_string() || alg == j->end() || !alg->is_string() ||
      sig == j->end() || !sig->is_string()) {
    return bad("the signature member lacks its key id, algorithm or signature");
  }
  // Only one algorithm is accepted, so the bundle has no say in how it is verified.
  if (alg->get<std::string>() != SIGNATURE_ALGORITHM) {
    return bad("an algorithm other than " + std::string(SIGNATURE_ALGORITHM) + ": " +
               shown_text(alg->get<std::string>()));
  }
  std::optional<std::string> der = decode_hex(sig->get<std::string>());
  if (!der) return bad("the signature is not hexadecimal");
  return Signature{key->get<std::string>(), std::move(*der)};
}

// Checks the member paths a manifest names: the Engine folder's files, and a delta's lists.
Result<> check_member_set(const Manifest& m) {
  for (const BundleMember& member : m.members) {
    // The delta lists are allowed only in a delta; a full bundle that names one is refused.
    if (is_engine_member(member.path) || (m.is_delta() && is_delta_member(member.path))) continue;
    return refusal(BundleRefusal::unexpected_member, "the manifest names " +
                                                         shown_text(member.path) +
                                                         ", which is no file of the Engine folder");
  }
  for (const ListChange& c : m.changes) {
    // merge_list builds file locations from this path, so it must be exactly the one that belongs
    // to the list. A list not called black is held to the white list's path.
    const std::string_view expected = c.list == "black" ? ENGINE_BLACK_LIST : ENGINE_WHITE_LIST;
    if (c.path != expected) return refusal(BundleRefusal::bad_manifest, "a list change's path");
  }
  return {};
}

}  // namespace

const std::error_category& bundle_refusal_category() {
  // Error codes compare their categories by address, so there must be one object for the whole
  // program.
  static const BundleRefusalCategory category;
  return category;
}

// Joins the general text and the detail, as in "a duplicate member: delta/black.added".
Error refusal(BundleRefusal code, const std::string& detail) {
  return Error(code, make_error_code(code).message() + ": " + detail);
}

bool is_engine_member(std::string_view path) {
  return path == ENGINE_BLACK_LIST || path == ENGINE_WHITE_LIST || path == ENGINE_MODEL ||
         path == ENGINE_MODEL_SETUP;
}

// Splits the member path at each slash and joins the pieces one by one, so "delta/black.added"
// adds "delta" and then "black.added". It checks nothing itself; pass it only paths already held
// to the known names.
std::string member_location(const std::string& folder, std::string_view member_path) {
  std::string out = folder;
  size_t start = 0;
  for (;;) {
    const size_t slash = member_path.find('/', start);
    // On the last piece slash is npos; the length is then larger than the rest, and substr stops
    // at the end.
    out = join_path(out, member_path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The pointer leads into keys, so it is good only while the ring lives and its keys are not
// changed. Null means the id is unknown.
const TrustedKey* KeyRing::find(std::string_view id) const {
  for (const TrustedKey& k : keys) {
    if (k.key.id == id) return &k;
  }
  return nullptr;
}

// Builds the ring from the .pub files of a folder. A file is taken only if its name is the id of
// the key inside it plus .pub or .demo.pub; others are noted in skipped with the reason. Only a
// folder that cannot be opened or listed is an error, so the ring may come back empty.
Result<KeyRing> load_keys(const std::string& folder) {
  Folder open = Folder::open(folder);
  if (!open.is_open()) {
    return refusal(BundleRefusal::unknown_key, "no keys folder at " + shown_text(folder));
  }
  std::vector<std::string> names;
  const bool listed = tree_walk_detail::list_folder(
      open, false, [&](std::string_view name, tree_walk_detail::EntryKind kind) {
        if (kind == tree_walk_detail::EntryKind::file && name.ends_with(".pub")) {
          names.emplace_back(name);
        }
        return true;
      });
  if (!listed) return refusal(BundleRefusal::unknown_key, "cannot list " + shown_text(folder));
  // Sorting makes the result independent of the listing order. It also decides between two files
  // of the same key: "X.demo.pub" sorts before "X.pub", so the demonstration entry stays and the
  // other is skipped.
  std::sort(names.begin(), names.end());
  KeyRing ring;
  for (const std::string& name : names) {
    const std::string path = join_path(folder, name);
    Result<std::string> pem = read_text_file(path);
    if (!pem.ok() || pem->size() > 16384) {
      ring.skipped.push_back(name + ": cannot be read");
      continue;
    }
    Result<PublicKey> key = read_public_key(*pem);
    if (!key.ok()) {
      ring.skipped.push_back(name + ": " + key.error().message());
      continue;
    }
    TrustedKey trusted{std::move(key).value(), false, path};
    // The mark comes from the file name alone. read_bundle accepts such a key only for a manifest
    // that declares itself demonstration content.
    if (name == trusted.key.id + ".demo.pub") {
      trusted.demo = true;
    } else if (name != trusted.key.id + ".pub") {
      ring.skipped.push_back(name + ": the key's id is " + trusted.key.id);
      continue;
    }
    if (ring.find(trusted.key.id)) {
      ring.skipped.push_back(name + ": the same key twice");
      continue;
    }
    ring.keys.push_back(std::move(trusted));
  }
  return ring;
}

namespace bundle_reading {

// The single pass behind verifying, unpacking and applying. Its order is a rule: sizes, then the
// signature, then the manifest, then the members, and last what follows the end mark. Set either
// expected or keys in the request; with neither, key_id is merely copied from the signature member
// and no signature is checked.
Result<VerifiedBundle> read_bundle(const std::string& path, const Request& request) {
  Result<RegularFile> file = RegularFile::open(path);
  if (!file.ok()) return refusal(BundleRefusal::unreadable, file.error().message());
  if (file->size() > BUNDLE_MAX_BYTES) {
    return refusal(BundleRefusal::too_large, std::to_string(file->size()) + " bytes, at most " +
                                                 std::to_string(BUNDLE_MAX_BYTES));
  }
  Stream s(std::move(file).value());
  VerifiedBundle out;
  out.path = path;
  out.file_size = s.size();
  Result<std::string> manifest_text = small_member(s, true, MANIFEST_NAME, MANIFEST_MAX_BYTES);
  if (!manifest_text.ok()) return manifest_text.error();
  Result<std::string> signature_text = small_member(s, false, SIGNATURE_NAME, SIGNATURE_MAX_BYTES);
  if (!signature_text.ok()) return signature_text.error();
  out.manifest_text = std::move(manifest_text).value();
  out.signature_text = std::move(signature_text).value();

  // The signature before anything of the manifest is believed.
  if (request.expected) {
    // Identical texts stand in for a second signature check. The members are still hashed below
    // against this same manifest, so content changed since the verification is found too.
    if (out.manifest_text != request.expected->manifest_text ||
        out.signature_text != request.expected->signature_text) {
      return refusal(BundleRefusal::member_mismatch, "the bundle changed since it was verified");
    }
    out.key_id = request.expected->key_id;
    out.demo_key = request.expected->demo_key;
  } else {
    Result<Signature> sig = parse_signature(out.signature_text);
    if (!sig.ok()) return sig.error();
    out.key_id = sig->key_id;
    if (request.keys) {
      const TrustedKey* key = request.keys->find(sig->key_id);
      if (!key) {
        return refusal(BundleRefusal::unknown_key,
                       "key " + shown_text(sig->key_id) + " is not in the keys folder");
      }
      // The signature covers the manifest's exact bytes, so it is checked on the raw text before
      // parsing.
      if (Result<> ok = verify_signature(key->key, out.manifest_text, sig->der); !ok.ok()) {
        return refusal(BundleRefusal::bad_signature, ok.error().message());
      }
      out.demo_key = key->demo;
    }
  }
  Result<Manifest> manifest = parse_manifest(out.manifest_text);
  if (!manifest.ok()) return manifest.error();
  out.manifest = std::move(manifest).value();
  // The rule works one way: a demonstration key needs a demonstration manifest, but an ordinary
  // key may sign one as well.
  if (out.demo_key && !out.manifest.demo) {
    return refusal(BundleRefusal::demo_key, "key " + out.key_id +
                                                " is a demonstration key and the manifest does "
                                                "not say it is demonstration content");
  }
  if (Result<> r = check_member_set(out.manifest); !r.ok()) return r.error();
  // Stops before the members, so their content is neither read nor hashed in this mode.
  if (request.manifest_only) return out;

  // Starts with the two names already read, so that a second manifest or signature is reported as
  // a duplicate.
  std::set<std::string> seen = {std::string(MANIFEST_NAME), std::string(SIGNATURE_NAME)};
  std::vector<char> buffer(CHUNK);
  const std::vector<BundleMember>& members = out.manifest.members;
  // Here i counts the archive's members and indexes the manifest's in step. With four members
  // named, the end mark must come at i = 4; at i = 2 the third is reported missing.
  for (size_t i = 0;; ++i) {
    Result<Entry> e = next_entry(s, false);
    if (!e.ok()) return e.error();
    if (e->end) {
      if (i < members.size()) {
        return refusal(BundleRefusal::missing_member, shown_text(members[i].path));
      }
      break;
    }
    const std::string& name = e->header.name;
    if (Result<> safe = check_member_path(name); !safe.ok()) return safe.error();
    // Asked before the order check, which would otherwise report a repeated member as out of
    // order.
    if (seen.count(name)) return refusal(BundleRefusal::duplicate_member, shown_text(name));
    if (i >= members.size() || members[i].path != name) {
      const bool named = out.manifest.member(name) != nullptr;
      return refusal(BundleRefusal::unexpected_member,
                     shown_text(name) + (named ? " out of the manifest's order" : ""));
    }
    seen.insert(name);
    const BundleMember& m = members[i];
    // From here on the header and the manifest agree on the size, so the loop below can count by
    // m.size and the padding still fits.
    if (e->header.size != m.size) {
      return refusal(BundleRefusal::member_mismatch,
                     shown_text(name) + " has " + std::to_string(e->header.size) +
                         " bytes, the manifest says " + std::to_string(m.size));
    }
    // A sink sees begin, then data for each piece, then end. An empty member has no data call. The
    // bytes arrive before the digest is known, so content counts as good only once end is called;
    // after a failure the sink may be left with an open member.
    if (request.sink) {
      if (Result<> r = request.sink->begin(m); !r.ok()) return r.error();
    }
    Sha256 hash;
    // A member of 2.5 MiB is read as 1, 1 and 0.5 MiB.
    for (uint64_t left = m.size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      if (Result<> r = s.read(buffer.data(), n); !r.ok()) return r.error();
      hash.update(buffer.data(), n);
      if (request.sink) {
        if (Result<> r = request.sink->data(buffer.data(), n); !r.ok()) return r.error();
      }
      left -= n;
    }
    if (hash.finish() != m.sha256) {
      return refusal(BundleRefusal::member_mismatch,
                     "the SHA-256 of " + shown_text(name) + " is not the manifest's");
    }
    if (Result<> r = skip_padding(s, m.size); !r.ok()) return r.error();
    if (request.sink) {
      if (Result<> r = request.sink->end(); !r.ok()) return r.error();
    }
  }
  // Only a tar program's filling may follow, and not much of it.
  if (s.left() > TRAILING_ZEROS_MAX) {
    return refusal(BundleRefusal::trailing_data,
                   std::to_string(s.left()) + " bytes after the end of the archive");
  }
  // The limit above also bounds this allocation. With nothing left, the read of 0 bytes succeeds
  // and the archive passes.
  std::string rest(static_cast<size_t>(s.left()), '\0');
  if (Result<> r = s.read(rest.data(), rest.size()); !r.ok()) return r.error();
  if (std::any_of(rest.begin(), rest.end(), [](char c) { return c != '\0'; })) {
    return refusal(BundleRefusal::trailing_data, "data after the end of the archive");
  }
  return out;
}

}  // namespace bundle_reading

// Reads the bundle with no sink, so it writes nothing. The result can then go to unpack_bundle or
// apply_delta, which open the file again by its path.
Result<VerifiedBundle> verify_bundle(const std::string& path, const KeyRing& keys) {
  bundle_reading::Request request;
  request.keys = &keys;
  return bundle_reading::read_bundle(path, request);
}

// Loads the keys anew on each call. The notes about skipped key files are dropped here; a caller
// that wants to show them uses load_keys and the other overload.
Result<VerifiedBundle> verify_bundle(const std::string& path, const std::string& keys_folder) {
  Result<KeyRing> keys = load_keys(keys_folder);
  if (!keys.ok()) return keys.error();
  return verify_bundle(path, *keys);
}

// Reads the manifest that write_record left in an Engine folder; apply_delta learns the base's
// version from it.
Result<Manifest> read_engine_manifest(const std::string& engine_folder) {
  Result<std::string> text = read_text_file(join_path(engine_folder, std::string(MANIFEST_NAME)));
  if (!text.ok()) return refusal(BundleRefusal::unreadable, text.error().message());
  if (text->size() > MANIFEST_MAX_BYTES) return refusal(BundleRefusal::too_large, "manifest.json");
  return parse_manifest(*text);
}

namespace {

// Keeps the cause as detail under the code write_failed, so callers can tell a failed write from a
// bad bundle.
Error write_failed(const Error& e) {
  return refusal(BundleRefusal::write_failed, e.message());
}

// Makes the new folder, or refuses a name already taken.
Result<> make_target(const std::string& target) {
  // An existing target is refused before anything is made. read_again_into returns this error
  // without the clean-up, so a folder that was there before is never removed.
  if (name_taken(target)) {
    return refusal(BundleRefusal::write_failed, shown_text(target) + " already exists");
  }
  if (Result<> r = create_folders(target); !r.ok()) return write_failed(r.error());
  return {};
}

// A new file under the target, its folders made on the way.
Result<NewFile> create_member_file(const std::string& target, std::string_view member) {
  const std::string path = member_location(target, member);
  if (Result<> r = create_folders(parent_folder(path)); !r.ok()) return write_failed(r.error());
  Result<NewFile> f = NewFile::create(path);
  if (!f.ok()) return write_failed(f.error());
  return f;
}

Result<> write_whole(const std::string& target, std::string_view member, std::string_view bytes) {
  Result<NewFile> f = create_member_file(target, member);
  if (!f.ok()) return f.error();
  if (Result<> r = f->write(bytes); !r.ok()) return write_failed(r.error());
  // The file is complete only when finish succeeds, so its result counts as much as that of the
  // write.
  if (Result<> r = f->finish(); !r.ok()) return write_failed(r.error());
  return {};
}

// Stores both texts exactly as they were verified. It comes last in unpacking and applying, when
// the content is complete; the manifest then tells the next delta which version it stands on.
Result<> write_record(const VerifiedBundle& b, const std::string& target) {
  if (Result<> r = write_whole(target, MANIFEST_NAME, b.manifest_text); !r.ok()) return r;
  return write_whole(target, SIGNATURE_NAME, b.signature_text);
}

// Writes members into the target as they are read; a delta's lists of digests are kept in
// memory instead, for the merge.
class UnpackSink : public bundle_reading::MemberSink {
 public:
  explicit UnpackSink(std::string target) : target_(std::move(target)) {}

  Result<> begin(const BundleMember& m) override {
    current_ = m.path;
    if (is_delta_member(m.path)) {
      // The whole list will be held in memory, so its size is limited before the space is
      // reserved.
      if (m.size > DELTA_MEMBER_MAX_BYTES) {
        return refusal(BundleRefusal::too_large, shown_text(m.path));
      }
      held_[m.path].reserve(static_cast<size_t>(m.size));
      return {};
    }
    Result<NewFile> f = create_member_file(target_, m.path);
    if (!f.ok()) return f.error();
    file_ = std::make_unique<NewFile>(std::move(f).value());
    return {};
  }
  Result<> data(const char* bytes, size_t size) override {
    // No open file means the current member is a digest list. This holds because end() resets
    // file_ after every written member.
    if (!file_) {
      held_[current_].append(bytes, size);
      return {};
    }
    if (Result<> r = file_->write(bytes, size); !r.ok()) return write_failed(r.error());
    return {};
  }
  Result<> end() override {
    if (!file_) return {};
    Result<> r = file_->finish();
    // Released even when finish failed, so the file is closed before the target is removed.
    file_.reset();
    if (!r.ok()) return write_failed(r.error());
    return {};
  }
  // A path that never arrived gives an empty string, which the merge takes as no digests. The
  // reference stays good when another path is added, as std::map does not move its entries.
  const std::string& held(const std::string& path) { return held_[path]; }
  // Closes a member left half written, so that it can be removed (Windows deletes no open file).
  void abandon() { file_.reset(); }

 private:
  std::string target_;
  std::string current_;
  std::unique_ptr<NewFile> file_;
  std::map<std::string, std::string> held_;
};

// What is left of a failed unpack goes; the error stays.
Result<> undone(const std::string& target, Result<> r) {
  // A success passes through untouched, so callers can wrap their last step in it.
  if (!r.ok()) tools::remove_path(target);
  return r;
}

// One list: the base's text merged with the sorted digests added and removed, written out, and
// checked to be the list that was signed.
Result<> merge_list(const ListChange& c, const std::string& base, const std::string& target,
                    const std::string& added, const std::string& removed) {
  const std::string from = member_location(base, c.path);
  // Cuts the raw bytes into digests of 32 each: 96 bytes give 3. The test for empty keeps memcpy
  // from being called with null pointers.
  auto digests_of = [](const std::string& raw) {
    std::vector<Sha256Digest> v(raw.size() / 32);
    if (!v.empty()) std::memcpy(v.data(), raw.data(), v.size() * 32);
    return v;
  };
  const std::vector<Sha256Digest> add = digests_of(added), remove = digests_of(removed);
  // Checked here because the merge relies on sorted digests; the manifest's hashes say nothing
  // about the order.
  if (!std::is_sorted(add.begin(), add.end()) || !std::is_sorted(remove.begin(), remove.end())) {
    return refusal(BundleRefusal::bad_manifest, "a delta's digests are not in order");
  }
  Result<RegularFile> in = RegularFile::open(from);
  if (!in.ok()) return refusal(BundleRefusal::wrong_base, in.error().message());
  Result<NewFile> out = create_member_file(target, c.path);
  if (!out.ok()) return out.error();
  Sha256 hash;
  uint64_t written = 0;
  // The merge returns one error for a bad base and for a failed write. This flag keeps the two
  // apart, so that a full disk is not reported as a wrong base.
  bool write_failed_here = false;
  // Each piece is hashed, counted and written in the same step, so the result can be checked
  // without reading the file back.
  ListTextWriter writer(c.result_count, [&](std::string_view piece) -> Result<> {
    hash.update(piece.data(), piece.size());
    written += piece.size();
    Result<> r = out->write(piece);
    write_failed_here = !r.ok();
    return r;
  });
  Result<> merged = merge_list_text([&](char* into, size_t size) { return in->read(into, size); },
                                    in->size(), add, remove, writer);
  if (!merged.ok()) {
    if (write_failed_here) return write_failed(merged.error());
    return refusal(BundleRefusal::wrong_base, shown_text(from) + ": " + merged.error().message());
  }
  if (Result<> r = out->finish(); !r.ok()) return write_failed(r.error());
  // The manifest names the size and digest of the finished list, so a base list with other content
  // than the delta was made for is caught here, even if its version matched.
  if (written != c.result_size || hash.finish() != c.result_sha256) {
    return refusal(BundleRefusal::wrong_base, "the list after the delta is not the one signed");
  }
  return {};
}

// Makes the target and reads the verified bundle again into it; after a failure it is gone.
Result<> read_again_into(const VerifiedBundle& bundle, const std::string& target,
                         UnpackSink& sink) {
  if (Result<> r = make_target(target); !r.ok()) return r;
  bundle_reading::Request request;
  // The file is opened afresh and may have changed since it was verified; with expected set, both
  // texts must still be the same.
  request.expected = &bundle;
  request.sink = &sink;
  Result<VerifiedBundle> again = bundle_reading::read_bundle(bundle.path, request);
  if (!again.ok()) {
    sink.abandon();
    return undone(target, again.error());
  }
  return {};
}

}  // namespace

// Reads the bundle a second time and writes the members as they pass, then adds the manifest and
// signature. On success the target is a complete folder; a target that existed before is refused
// and left alone.
Result<> unpack_bundle(const VerifiedBundle& bundle, const std::string& target) {
  if (bundle.manifest.is_delta()) {
    return refusal(BundleRefusal::not_applicable, "a delta is applied over its base");
  }
  UnpackSink sink(target);
  if (Result<> r = read_again_into(bundle, target, sink); !r.ok()) return r;
  return undone(target, write_record(bundle, target));
}

// Builds a complete new folder from a base and a delta without changing the base. Members carried
// whole are written during the reading, changed lists are merged after it, the remaining files are
// copied, and the record comes last.
Result<> apply_delta(const VerifiedBundle& delta, const std::string& base,
                     const std::string& target) {
  const Manifest& m = delta.manifest;
  if (!m.is_delta()) return refusal(BundleRefusal::not_applicable, "a full bundle is unpacked");
  Result<Manifest> base_manifest = read_engine_manifest(base);
  if (!base_manifest.ok()) {
    return refusal(BundleRefusal::wrong_base,
                   "the base has no manifest: " + base_manifest.error().message());
  }
  // Versions must match exactly: a delta made over version 7 is refused on 6 and on 8. This comes
  // before the target is made, so nothing has to be undone.
  if (base_manifest->content_version != *m.base_version) {
    return refusal(BundleRefusal::wrong_base,
                   "the delta is made over version " + std::to_string(*m.base_version) +
                       ", the base is version " + std::to_string(base_manifest->content_version));
  }
  UnpackSink sink(target);
  if (Result<> r = read_again_into(delta, target, sink); !r.ok()) return r;
  // The merge can start only now, because the second reading has filled the sink's held lists.
  for (const ListChange& c : m.changes) {
    Result<> r = merge_list(c, base, target, sink.held(c.added), sink.held(c.removed));
    if (!r.ok()) return undone(target, std::move(r));
  }
  // What the delta leaves as it was comes from the base.
  for (std::string_view member :
       {ENGINE_BLACK_LIST, ENGINE_WHITE_LIST, ENGINE_MODEL, ENGINE_MODEL_SETUP}) {
    // A file is already in the target if the delta carried it whole or its list was merged;
    // copying the base's over it would bring back the old content.
    const bool replaced = m.member(member) != nullptr ||
                          std::any_of(m.changes.begin(), m.changes.end(),
                                      [&](const ListChange& c) { return c.path == member; });
    const std::string from = member_location(base, member);
    // A file that the base lacks as well is passed over, not treated as an error.
    if (replaced || !path_exists(from)) continue;
    const std::string to = member_location(target, member);
    Result<> r = create_folders(parent_folder(to));
    if (r.ok()) r = copy_file_keeping(from, to);
    if (!r.ok()) return undone(target, write_failed(r.error()));
  }
  // The new folder records the delta's own manifest, so its version becomes the base version for
  // the next delta.
  return undone(target, write_record(delta, target));
}

}  // namespace qorva
