/*
 * Builds a signed content bundle, full or delta, as one tar file. A signer comes from a private
 * key file; the build then gathers the Engine folder's lists and feeds into sorted digests and
 * wraps every member in a Piece. Each Piece is run through the same emitter twice, first to get
 * the size and SHA-256 the manifest states, then to write the archive, so both runs must give the
 * same bytes. The manifest therefore has to be complete before it is signed, and signed before
 * anything is written. For a delta, an older full bundle is read back and only the differences
 * from it become members.
 */
#include "update/bundle_builder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>

#include "common/text.h"
#include "engines/digest_set.h"
#include "engines/list_parser.h"
#include "platform/file_chunks.h"
#include "platform/file_ops.h"
#include "platform/install_paths.h"
#include "platform/json_file.h"
#include "platform/new_file.h"
#include "platform/signature.h"
#include "platform/tree_walk_folder.h"
#include "update/bundle.h"
#include "update/bundle_reading.h"
#include "update/list_text.h"
#include "update/tar.h"

namespace qorva {
namespace {

using Digests = std::vector<Sha256Digest>;

// Whole members are held in memory while the bundle is built, so a larger file is refused before
// space is reserved for it.
constexpr uint64_t WHOLE_MEMBER_MAX_BYTES = uint64_t{1} << 30;

Error failed(const std::string& what) {
  return Error(std::make_error_code(std::errc::invalid_argument), what);
}

// What one member of the bundle is and how its bytes are made (twice: once to be counted and
// digested for the manifest, once into the bundle).
struct Piece {
  // The path is set by whoever makes the piece; describe() fills in size and sha256.
  BundleMember member;
  std::string bytes;              // a whole file, a delta's digests
  // Not owned: the digests must outlive the piece and stay unchanged between counting and writing.
  // When this is set, bytes is ignored.
  const Digests* list = nullptr;  // or a list's text made from these
};

// A list is turned into text as it goes to the sink, so its full text is never built in memory
// here. A failing sink stops the loop at once.
Result<> emit(const Piece& p, const TextSink& sink) {
  if (!p.list) return sink(p.bytes);
  ListTextWriter writer(p.list->size(), sink);
  for (const Sha256Digest& d : *p.list) {
    if (Result<> r = writer.add(d); !r.ok()) return r;
  }
  return writer.finish();
}

// Runs emit() with a sink that only counts and hashes. If it fails, size and sha256 keep their
// former values.
Result<> describe(Piece& p) {
  Sha256 hash;
  uint64_t size = 0;
  Result<> r = emit(p, [&](std::string_view s) -> Result<> {
    hash.update(s.data(), s.size());
    size += s.size();
    return {};
  });
  if (!r.ok()) return r;
  p.member.size = size;
  p.member.sha256 = hash.finish();
  return {};
}

Result<std::string> read_whole(const std::string& path) {
  Result<RegularFile> f = RegularFile::open(path);
  if (!f.ok()) return f.error();
  if (f->size() > WHOLE_MEMBER_MAX_BYTES) return failed(shown_text(path) + " is too large");
  std::string bytes;
  bytes.reserve(static_cast<size_t>(f->size()));
  if (!read_file_chunks(*f, size_t{1} << 20, [&](const uint8_t* d, size_t n) {
        bytes.append(reinterpret_cast<const char*>(d), n);
      })) {
    return failed("cannot read " + shown_text(path));
  }
  return bytes;
}

// A list of the Engine folder, as digests; entries the loader never matches are counted.
Result<Digests> engine_list(const std::string& engine_dir, std::string_view member,
                            uint64_t& left_out) {
  const std::string path = member_location(engine_dir, member);
  // A missing list counts as an empty one, so an Engine folder without it can still be built from
  // feeds alone.
  if (!path_exists(path)) return Digests{};
  DigestSet set;
  ListLoadResult loaded = load_hash_list(path, set);
  if (!loaded.ok) return failed("cannot read the list " + shown_text(path) + ": " + loaded.error);
  // Added to, not set: the caller passes the same counter for both lists and gets their sum.
  left_out += set.size() - set.digest_count();
  return set.digests();
}

// The lists and whole members of the full bundle a delta is made against.
class BaseSink : public bundle_reading::MemberSink {
 public:
  // Each member starts without a reader, so bytes of members other than the two lists are dropped.
  // The reader's callback refers to black or white in this object, which must stay in place while
  // reading.
  Result<> begin(const BundleMember& m) override {
    reader_.reset();
    if (m.path == ENGINE_BLACK_LIST || m.path == ENGINE_WHITE_LIST) {
      Digests& into = m.path == ENGINE_BLACK_LIST ? black : white;
      reader_ = std::make_unique<ListTextReader>([&into](const char* hex) {
        Sha256Digest d;
        DigestSet::parse_digest(std::string_view(hex, 64), &d);
        into.push_back(d);
      });
    }
    return {};
  }
  Result<> data(const char* bytes, size_t size) override {
    return reader_ ? reader_->feed(bytes, size) : Result<>();
  }
  Result<> end() override { return reader_ ? reader_->finish() : Result<>(); }

  Digests black, white;

 private:
  std::unique_ptr<ListTextReader> reader_;
};

// a - b and b - a of two sorted lists, as raw 32-byte digests.
void differences(const Digests& now, const Digests& before, std::string& added,
                 std::string& removed) {
  // One merge pass, which needs both lists sorted and free of repeats. With now = {A, C, D} and
  // before = {B, C}: A is added, B is removed, C stands in both and is skipped, and D is added
  // once before has run out.
  size_t i = 0, j = 0;
  auto put = [](std::string& out, const Sha256Digest& d) {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
  };
  while (i < now.size() || j < before.size()) {
    if (j == before.size() || (i < now.size() && now[i] < before[j])) {
      put(added, now[i++]);
    } else if (i == now.size() || before[j] < now[i]) {
      put(removed, before[j++]);
    } else {
      ++i;
      ++j;
    }
  }
}

// The full bundle named by --base: a file, or the full bundle of that version beside `out`.
Result<std::string> find_base(const std::string& base, const std::string& out) {
  // Fewer than 20 digits means at most 9999999999999999999, which fits in 64 bits, so stoull below
  // cannot overflow.
  const bool number =
      !base.empty() && base.size() < 20 &&
      std::all_of(base.begin(), base.end(), [](char c) { return c >= '0' && c <= '9'; });
  // An existing path wins over a number: a file named "41" is taken as that file, not as version
  // 41. Other text is returned unchecked, and a wrong path shows up when the caller reads it.
  if (!number || path_exists(base)) return base;
  const uint64_t version = std::stoull(base);
  const std::string folder = parent_folder(out);
  std::vector<std::string> names;
  tree_walk_detail::list_folder(
      Folder::open(folder), false, [&](std::string_view name, tree_walk_detail::EntryKind kind) {
        if (kind == tree_walk_detail::EntryKind::file && name.ends_with(".qorva-bundle")) {
          names.emplace_back(name);
        }
        return true;
      });
  // Sorted so that the choice does not depend on the folder's own order: of several matches, the
  // first by name is taken.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = join_path(folder, name);
    bundle_reading::Request request;
    request.manifest_only = true;
    Result<VerifiedBundle> b = bundle_reading::read_bundle(path, request);
    // Bundles that cannot be read, deltas and other versions are passed over without an error. The
    // caller reads the chosen bundle again, this time with its members.
    if (b.ok() && !b->manifest.is_delta() && b->manifest.content_version == version) return path;
  }
  return failed("no full bundle of content version " + base + " in " + shown_text(folder));
}

// The bundle's bytes: a ustar archive written forward, under a temporary name until whole.
class TarOut {
 public:
  explicit TarOut(NewFile file, int64_t mtime) : file_(std::move(file)), mtime_(mtime) {}
  // The header with its size goes out before the body, and nothing is rewritten later, so the body
  // must give exactly that many bytes.
  Result<> member(const std::string& name, uint64_t size,
                  const std::function<Result<>(const TextSink&)>& body) {
    const tar::Block header = tar::file_header(name, size, mtime_);
    if (Result<> r = _write(header.data(), header.size()); !r.ok()) return r;
    uint64_t written = 0;
    Result<> r = body([&](std::string_view s) {
      written += s.size();
      return _write(s.data(), s.size());
    });
    if (!r.ok()) return r;
    if (written != size) return failed(name + " changed while the bundle was written");
    static const char zeros[tar::BLOCK] = {};
    // Tar members start on block boundaries: after 1000 bytes, 24 zeros fill the second 512-byte
    // block.
    return _write(zeros, tar::padding_after(size));
  }
  // Two blocks of zeros mark the end of a tar archive. The buffer must be flushed before the file
  // is finished, or its last bytes would be lost.
  Result<> finish() {
    static const char zeros[2 * tar::BLOCK] = {};
    if (Result<> r = _write(zeros, sizeof zeros); !r.ok()) return r;
    if (Result<> r = _flush(); !r.ok()) return r;
    return file_.finish();
  }
  uint64_t size() const { return size_; }

 private:
  Result<> _write(const char* p, size_t n) {
    // Counts bytes as they are taken in, including those still in the buffer.
    size_ += n;
    buffer_.append(p, n);
    if (buffer_.size() >= (size_t{4} << 20)) return _flush();
    return {};
  }
  Result<> _flush() {
    Result<> r = file_.write(buffer_);
    buffer_.clear();
    return r;
  }
  NewFile file_;
  int64_t mtime_;
  std::string buffer_;
  uint64_t size_ = 0;
};

// Signs the manifest's exact text, so the same string must go into the bundle. The signature is
// stored as hex because JSON cannot carry raw bytes; ordered_json keeps the fields in the order
// set here.
Result<std::string> signature_member(const Signer& signer, const std::string& manifest) {
  Result<std::string> der = signer.sign(manifest);
  if (!der.ok()) return der.error();
  nlohmann::ordered_json j;
  j["key_id"] = signer.key_id;
  j["algorithm"] = SIGNATURE_ALGORITHM;
  j["signature"] = hex_upper(reinterpret_cast<const uint8_t*>(der->data()), der->size());
  return j.dump() + "\n";
}

}  // namespace

// The key id is taken from the public half derived from the private key, not from the file's name.
// The returned signer keeps the private key's PEM in its closure, so every copy of it carries the
// key.
Result<Signer> signer_of_key_file(const std::string& key_file) {
  Result<std::string> key_pem = read_text_file(key_file);
  if (!key_pem.ok()) return key_pem.error();
  Result<std::string> public_pem = public_key_of(*key_pem);
  if (!public_pem.ok()) return failed(shown_text(key_file) + ": " + public_pem.error().message());
  Result<PublicKey> public_key = read_public_key(*public_pem);
  if (!public_key.ok()) return public_key.error();
  Signer signer;
  signer.key_id = public_key->id;
  // Only the file name decides this: "x.demo.key" gives a demo signer, and the manifest's demo
  // flag follows it.
  signer.demo = file_name_of(key_file).ends_with(".demo.key");
  signer.sign = [pem = std::move(key_pem).value()](std::string_view manifest) {
    return sign_message(pem, manifest);
  };
  return signer;
}

Result<BuildReport> build_bundle(const BuildRequest& request) {
  BuildReport report;
  if (request.content_version == 0) return failed("the content version is a number from 1");
  // An early check that saves the work; the move at the end guards again against a file that
  // appeared meanwhile.
  if (name_taken(request.out)) return failed(shown_text(request.out) + " already exists");
  if (!is_folder(request.engine_dir)) {
    return failed(shown_text(request.engine_dir) + " is no folder");
  }
  if (!request.signer.sign) return failed("no key to sign with");
  report.key_id = request.signer.key_id;

  Manifest& m = report.manifest;
  m.content_version = request.content_version;
  m.created = request.created;
  m.demo = request.signer.demo;

  // The lists: the Engine folder's, with the feeds added, sorted, without repeats.
  Digests black, white;
  // Runs the same steps for both lists; report.feeds thus holds the black feeds first, then the
  // white ones.
  for (auto [member, feeds, into] : {std::tuple{ENGINE_BLACK_LIST, &request.black_feeds, &black},
                                     std::tuple{ENGINE_WHITE_LIST, &request.white_feeds, &white}}) {
    Result<Digests> list = engine_list(request.engine_dir, member, report.left_out);
    if (!list.ok()) return list.error();
    *into = std::move(list).value();
    for (const std::string& feed : *feeds) {
      Result<FeedReport> read = read_digest_feed(feed, *into);
      if (!read.ok()) return read.error();
      report.feeds.push_back(std::move(read).value());
    }
    // Feeds are appended unsorted and may repeat entries of the list. The counts, the list text
    // and differences() all rely on this step.
    sort_unique_digests(*into);
  }
  m.black_count = black.size();
  m.white_count = white.size();

  std::vector<Piece> pieces;
  for (std::string_view whole : {ENGINE_MODEL, ENGINE_MODEL_SETUP}) {
    const std::string path = member_location(request.engine_dir, whole);
    // These members are optional: one the Engine folder lacks is left out of the bundle.
    if (!path_exists(path)) continue;
    Result<std::string> bytes = read_whole(path);
    if (!bytes.ok()) return bytes.error();
    Piece p;
    p.member.path = std::string(whole);
    p.bytes = std::move(bytes).value();
    pieces.push_back(std::move(p));
  }

  if (request.base) {
    Result<std::string> path = find_base(*request.base, request.out);
    if (!path.ok()) return path.error();
    report.base_path = *path;
    BaseSink base;
    bundle_reading::Request read;
    read.sink = &base;
    Result<VerifiedBundle> b = bundle_reading::read_bundle(*path, read);
    if (!b.ok()) return failed("the base " + shown_text(*path) + ": " + b.error().message());
    if (b->manifest.is_delta()) return failed("the base " + shown_text(*path) + " is a delta");
    // Strictly older: with version 8 being built, base 7 is accepted, 8 and 9 are refused.
    if (b->manifest.content_version >= m.content_version) {
      return failed("the base's content version " + std::to_string(b->manifest.content_version) +
                    " is not older than " + std::to_string(m.content_version));
    }
    m.base_version = b->manifest.content_version;
    // Whole members go only where they changed.
    std::erase_if(pieces, [&](Piece& p) {
      // If describing fails the piece is kept, and the loop over all pieces further down meets the
      // error again and returns it.
      Result<> r = describe(p);
      const BundleMember* before = b->manifest.member(p.member.path);
      return r.ok() && before && before->sha256 == p.member.sha256;
    });
    std::vector<Piece> lists;
    for (auto [name, now, before, member] :
         {std::tuple{"black", &black, &base.black, ENGINE_BLACK_LIST},
          std::tuple{"white", &white, &base.white, ENGINE_WHITE_LIST}}) {
      Piece added, removed;
      differences(*now, *before, added.bytes, removed.bytes);
      added.member.path = std::string("delta/") + name + ".added";
      removed.member.path = std::string("delta/") + name + ".removed";
      ListChange c;
      c.list = name;
      c.path = std::string(member);
      c.added = added.member.path;
      c.removed = removed.member.path;
      // Each digest is 32 raw bytes with no separator, so 96 bytes are 3 digests.
      c.added_count = added.bytes.size() / 32;
      c.removed_count = removed.bytes.size() / 32;
      // Never becomes a member: it is described only to learn the size and SHA-256 of the full
      // list text that applying the delta must produce.
      Piece result;
      result.list = now;
      if (Result<> r = describe(result); !r.ok()) return r.error();
      c.result_count = now->size();
      c.result_size = result.member.size;
      c.result_sha256 = result.member.sha256;
      m.changes.push_back(std::move(c));
      // Named here because the delta carries the list only as its two digest members, not under
      // its own path. Both lists are entered even when nothing in them changed.
      m.replaces.push_back(std::string(member));
      lists.push_back(std::move(added));
      lists.push_back(std::move(removed));
    }
    // The digest members go before the whole ones; moved, since each may hold a large string.
    pieces.insert(pieces.begin(), std::make_move_iterator(lists.begin()),
                  std::make_move_iterator(lists.end()));
  } else {
    Piece b, w;
    b.member.path = std::string(ENGINE_BLACK_LIST);
    b.list = &black;
    w.member.path = std::string(ENGINE_WHITE_LIST);
    w.list = &white;
    pieces.insert(pieces.begin(), {std::move(b), std::move(w)});
  }
  // Manifest members are entered in the order of pieces, which is also the order they are written
  // in. Whole members are described a second time for a delta, with the same result.
  for (Piece& p : pieces) {
    if (Result<> r = describe(p); !r.ok()) return r.error();
    m.members.push_back(p.member);
    // The search keeps a path already entered from being listed twice.
    if (is_engine_member(p.member.path) &&
        std::find(m.replaces.begin(), m.replaces.end(), p.member.path) == m.replaces.end()) {
      m.replaces.push_back(p.member.path);
    }
  }

  const std::string manifest = m.text();
  Result<std::string> signature = signature_member(request.signer, manifest);
  if (!signature.ok()) return signature.error();

  const std::string partial = request.out + ".partial";
  // A partial file left by an earlier run would otherwise be in the way.
  if (name_taken(partial)) (void)remove_file(partial);
  Result<NewFile> file = NewFile::create(partial);
  if (!file.ok()) return file.error();
  TarOut tar(std::move(file).value(), m.created);
  // Gathers every way writing can fail into one result, so that the partial file is removed in a
  // single place.
  Result<> written = [&]() -> Result<> {
    // The manifest and signature come first and are not among the manifest's own members, as it
    // cannot state its own digest. The cast gives both pairs one type, which the braced list
    // needs.
    for (const auto& [name, text] :
         {std::pair{MANIFEST_NAME, &manifest},
          std::pair{SIGNATURE_NAME, static_cast<const std::string*>(&*signature)}}) {
      Result<> r = tar.member(std::string(name), text->size(),
                              [&](const TextSink& sink) { return sink(*text); });
      if (!r.ok()) return r;
    }
    for (const Piece& p : pieces) {
      Result<> r = tar.member(p.member.path, p.member.size,
                              [&](const TextSink& sink) { return emit(p, sink); });
      if (!r.ok()) return r;
    }
    if (Result<> r = tar.finish(); !r.ok()) return r;
    // Only a finished archive gets the final name, and a file already there is not overwritten.
    return move_no_replace(partial, request.out);
  }();
  // Also reached when only the move failed; the finished partial file is removed then too.
  if (!written.ok()) {
    (void)remove_file(partial);
    return written.error();
  }
  // The whole archive: headers, padding and the end blocks included.
  report.bundle_size = tar.size();
  return report;
}

}  // namespace qorva
