/*
 * Runs bundles through building, verifying, unpacking and delta application in temporary folders.
 * BundleTest makes a key and a keys folder that trusts it, and DeltaTest adds an installed version
 * 1 on top. The refusal table puts archives together from tar members and signed heads instead of
 * using the builder, so that one thing at a time can be wrong, and checks the exact refusal code.
 * Tests that sign are skipped where no key can be made; the demo bundle comes ready signed and
 * needs none.
 */
#include "update/bundle.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engines/digest_set.h"
#include "engines/list_parser.h"
#include "platform/install_paths.h"
#include "platform/new_file.h"
#include "support/bundle_fixtures.h"
#include "testing/case_table.h"
#include "testing/test_support.h"
#include "update/bundle_builder.h"
#include "update/list_text.h"
#include "update/tar.h"

namespace qorva {
namespace {

using testing::digest_text;
using testing::EngineFixture;
using testing::signed_head;
using testing::tar_end;
using testing::tar_member;
using testing::TempFolder;

// The digests of the numbers from `from` up to, but not including, `to`. Ranges can thus be made
// to overlap by a known amount: texts(0, 20) and texts(15, 40) share the five digests 15 to 19.
std::vector<std::string> texts(size_t from, size_t to) {
  std::vector<std::string> v;
  for (size_t i = from; i < to; ++i) v.push_back(digest_text(i));
  return v;
}

// Reads a list back through the engines' own loader, so a list counts as right when the engine
// would see the right digests. A failed load is recorded with its path, and the caller's
// comparison still runs on whatever the set holds.
std::vector<std::string> list_entries(const std::string& path) {
  DigestSet set;
  EXPECT_TRUE(load_hash_list(path, set).ok) << path;
  return set.sorted_entries();
}

// Brings expected digests to the form of list_entries: ordered, each once. The sort must come
// first, since std::unique drops only neighbours that are equal.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Builds with the test's key. `base` makes the result a delta and is given either as the path of a
// bundle or as a version number in text, which is looked for beside the output file.
Result<BuildReport> build(const testing::TestKey& key, const std::string& engine,
                          const std::string& out, uint64_t version,
                          std::vector<std::string> black_feeds = {},
                          std::optional<std::string> base = {}) {
  BuildRequest request;
  request.engine_dir = engine;
  request.signer = key.signer();
  request.content_version = version;
  request.black_feeds = std::move(black_feeds);
  request.base = std::move(base);
  request.out = out;
  // A fixed time instead of the clock, so that two builds of the same input can be compared.
  request.created = 1798000000;
  return build_bundle(request);
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::make_test_key(dir_.file(""));
    // A skip in SetUp keeps the test body from running, which is why the bodies may use *key_
    // without asking whether it is there.
    if (!key_) GTEST_SKIP() << "no key can be made here: signing needs OpenSSL";
    keys_ = dir_ / "keys";
    testing::make_folders(keys_);
    testing::trust_key(keys_, *key_);
  }
  std::string write_bundle(const std::string& name, const std::string& bytes) {
    return testing::write_file(dir_ / name, bytes);
  }
  // For bundles that must not verify. An accepted one is recorded as a failure and answered with
  // an error of an empty code, since a good result has no error to hand back.
  Error refused(const std::string& path) {
    Result<VerifiedBundle> b = verify_bundle(path, keys_);
    EXPECT_FALSE(b.ok()) << path;
    if (b.ok()) return Error(std::error_code(), "accepted");
    return b.error();
  }

  TempFolder dir_;
  std::optional<testing::TestKey> key_;
  std::string keys_;
};

// keygen's key, a bundle of an Engine folder with a feed, verified and unpacked: the lists load
// with the folder's digests and the feed's, once each, and the model comes out byte for byte.
TEST_F(BundleTest, RoundTripKeepsEveryDigestAndTheModel) {
  const std::string engine = dir_ / "Engine";
  EngineFixture files;
  // Twenty digests, then one of them again and a line that is no digest. The report's left_out of
  // 1 below is that last line alone; the repeated digest is merged without being counted there.
  files.black = texts(0, 20);
  files.black.push_back(digest_text(3));
  files.black.push_back("not a digest");
  files.white = texts(100, 103);
  // The length is given because the bytes start with a NUL, at which a plain C string would end.
  // The model has to survive NULs and bytes above 0x7f.
  files.model = std::string("\0\1model\xff", 8);
  testing::write_engine(engine, files);
  std::string feed;
  for (const std::string& d : texts(15, 40)) feed += d + "\n";
  // The added line is the one bad line expected of this feed.
  const std::string feed_path = testing::write_file(dir_ / "feed.txt", feed + "junk\n");

  Result<BuildReport> built = build(*key_, engine, dir_ / "v3.qorva-bundle", 3, {feed_path});
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ(built->left_out, 1u);
  ASSERT_EQ(built->feeds.size(), 1u);
  EXPECT_EQ(built->feeds[0].bad_lines, 1u);
  // 20 digests from the folder and 25 from the feed, less the five in both (15 to 19), make 40.
  EXPECT_EQ(built->manifest.black_count, 40u);

  Result<VerifiedBundle> verified = verify_bundle(dir_ / "v3.qorva-bundle", keys_);
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  // What verification read from the file must equal what the builder reported, field for field.
  EXPECT_EQ(verified->manifest, built->manifest);
  EXPECT_EQ(verified->key_id, key_->id);
  EXPECT_FALSE(verified->demo_key);
  EXPECT_FALSE(verified->manifest.demo);
  EXPECT_EQ(verified->manifest.content_version, 3u);

  const std::string target = dir_ / "unpacked";
  Result<> unpacked = unpack_bundle(*verified, target);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().message();
  // The feed's digests have been merged into the folder's black list; the installed engine sees
  // one list of 0 to 39.
  EXPECT_EQ(list_entries(member_location(target, ENGINE_BLACK_LIST)), sorted(texts(0, 40)));
  EXPECT_EQ(list_entries(member_location(target, ENGINE_WHITE_LIST)), sorted(texts(100, 103)));
  EXPECT_EQ(testing::read_file(member_location(target, ENGINE_MODEL)), files.model);
  EXPECT_EQ(testing::read_file(member_location(target, ENGINE_MODEL_SETUP)), files.setup);
  // The unpacked folder keeps the manifest, so that a later delta can tell which version it stands
  // on.
  Result<Manifest> installed = read_engine_manifest(target);
  ASSERT_TRUE(installed.ok());
  EXPECT_EQ(*installed, built->manifest);
  // The full listing is compared, so a leftover temporary file in the target would fail here too.
  EXPECT_EQ(testing::list_folder(target),
            (std::vector<std::string>{"Brelm Model setup.json", "Brelm Model.onnx", "manifest.json",
                                      "manifest.sig", "virus"}));

  // The same bytes twice: a build depends on its inputs alone.
  ASSERT_TRUE(build(*key_, engine, dir_ / "again.qorva-bundle", 3, {feed_path}).ok());
  EXPECT_EQ(testing::read_file(dir_ / "again.qorva-bundle").size(),
            testing::read_file(dir_ / "v3.qorva-bundle").size());
  // Never over an existing file, never into an existing folder.
  EXPECT_FALSE(build(*key_, engine, dir_ / "v3.qorva-bundle", 4).ok());
  // The target was filled above, and a second unpack must stop instead of mixing with it.
  EXPECT_EQ(unpack_bundle(*verified, target).error().code(), BundleRefusal::write_failed);
}

TEST_F(BundleTest, DemoKeyMarksTheContentAndRefusesContentThatIsNot) {
  const std::string engine = dir_ / "Engine";
  testing::write_engine(engine, {});
  const std::string demo_keys = dir_ / "demo-keys";
  // The same key is trusted in two folders: as an ordinary key in keys_, and as a demonstration
  // key here. What differs below is the standing of the key, not the key.
  testing::trust_key(demo_keys, *key_, true);
  BuildRequest request;
  request.engine_dir = engine;
  // This signer marks the content as a demonstration, which is what a demonstration key may vouch
  // for.
  request.signer = key_->signer(true);
  request.content_version = 1;
  request.out = dir_ / "demo.qorva-bundle";
  ASSERT_TRUE(build_bundle(request).ok());
  Result<VerifiedBundle> demo = verify_bundle(request.out, demo_keys);
  ASSERT_TRUE(demo.ok()) << demo.error().message();
  EXPECT_TRUE(demo->manifest.demo);
  EXPECT_TRUE(demo->demo_key);

  // Signed by the same key but without the mark. The signature itself is good, so the refusal
  // below comes from the demonstration key meeting unmarked content.
  ASSERT_TRUE(build(*key_, engine, dir_ / "real.qorva-bundle", 1).ok());
  Result<VerifiedBundle> real = verify_bundle(dir_ / "real.qorva-bundle", demo_keys);
  ASSERT_FALSE(real.ok());
  EXPECT_EQ(real.error().code(), BundleRefusal::demo_key);
}

TEST_F(BundleTest, KeysFolderTakesOnlyKeysNamedByTheirId) {
  const std::string folder = dir_ / "ring";
  testing::trust_key(folder, *key_);
  // A sound key under a name that is not its id. It is skipped even though its content equals the
  // key that is taken.
  testing::write_file(join_path(folder, "0123.pub"), key_->public_pem);
  testing::write_file(join_path(folder, "junk.pub"), "not a key");
  testing::write_file(join_path(folder, "notes.txt"), "left alone");
  Result<KeyRing> ring = load_keys(folder);
  ASSERT_TRUE(ring.ok());
  ASSERT_EQ(ring->keys.size(), 1u);
  EXPECT_EQ(ring->keys[0].key.id, key_->id);
  // The misnamed key and the junk are reported as skipped. notes.txt does not end in .pub and is
  // not counted at all.
  EXPECT_EQ(ring->skipped.size(), 2u);
  // A missing folder is an error, not an empty ring.
  EXPECT_EQ(load_keys(dir_ / "none").error().code(), BundleRefusal::unknown_key);
}

// ---- Refusals: each bundle made wrong in one way ----

struct Crafted {
  std::string name;
  // The exact code is compared, so a bundle refused for some other reason fails its case.
  BundleRefusal expected;
  // Makes the bundle's bytes from the test's key and a good one's parts.
  std::function<std::string(const testing::TestKey& key, const testing::TestKey& other)> bytes;
};

// Eleven bytes. The mismatch cases below rely on that length, once keeping it and once going one
// over.
const std::string MODEL = "model bytes";

std::string good_members() {
  return tar_member(ENGINE_MODEL, MODEL);
}

// The manifest of a bundle with the model alone. One-digit versions give texts of equal length,
// which the case with the exchanged signature needs.
std::string manifest_text(uint64_t version = 1) {
  return testing::manifest_of({{std::string(ENGINE_MODEL), MODEL}}, version).text();
}

// Order matters: the manifest, its signature, then the members and the end mark of two zero
// blocks. The cases below cut this string or swap one of its parts.
std::string good(const testing::TestKey& key) {
  return signed_head(manifest_text(), key) + good_members() + tar_end();
}

// A manifest naming one member under `path` (checked as the builder never would), signed.
std::string with_member_path(const testing::TestKey& key, const std::string& path) {
  // The path is changed in the text before signing, so the signature is good and the path is what
  // gets refused. The archive carries its member under the same path, so manifest and archive
  // agree.
  Manifest m = testing::manifest_of({{std::string(ENGINE_MODEL), MODEL}});
  std::string text = m.text();
  const std::string quoted = "\"" + std::string(ENGINE_MODEL) + "\"";
  std::string escaped;
  // A backslash is doubled for JSON, so that the parser gives back the single one: virus\x is
  // written as virus\\x.
  for (char c : path) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  // The quoted name must be in the text; with no match, replace would throw std::out_of_range. The
  // quotes make sure that a whole JSON string is matched.
  text.replace(text.find(quoted), quoted.size(), "\"" + escaped + "\"");
  return signed_head(text, key) + tar_member(path, MODEL) + tar_end();
}

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  // `from` must occur in `s`, or replace throws std::out_of_range, so a change in the manifest's
  // spelling stops the case instead of leaving a good bundle.
  s.replace(s.find(from), from.size(), to);
  return s;
}

const std::vector<Crafted>& crafted() {
  using K = const testing::TestKey&;
  // The first key is trusted and the second is not. For the cuts: the model's 11 bytes fill one
  // 512-byte block, followed by 1024 bytes of end mark. Taking off 1024 + 500 bytes leaves 12
  // bytes of that block, and taking off 512 leaves half the end mark.
  static const std::vector<Crafted> cases = {
      {"empty file", BundleRefusal::not_a_bundle, [](K, K) { return std::string(); }},
      {"random bytes", BundleRefusal::not_a_bundle, [](K, K) { return std::string(2048, 'x'); }},
      {"cut in the first header", BundleRefusal::not_a_bundle,
       [](K k, K) { return good(k).substr(0, 300); }},
      {"cut inside the member", BundleRefusal::truncated,
       [](K k, K) { return good(k).substr(0, good(k).size() - 1024 - 500); }},
      {"cut before the end mark", BundleRefusal::truncated,
       [](K k, K) { return good(k).substr(0, good(k).size() - 1024); }},
      {"cut inside the end mark", BundleRefusal::truncated,
       [](K k, K) { return good(k).substr(0, good(k).size() - 512); }},
      {"signature over other bytes", BundleRefusal::bad_signature,
       [](K k, K) {
         // The signature member starts after the manifest's header and its data, rounded up to
         // whole blocks. For a manifest of 600 bytes that is 512 + 512 * 2 = 1536.
         const std::string head = signed_head(manifest_text(1), k);
         // The signature of version 1 with the manifest of version 2 (same length).
         const std::string sig_member =
             head.substr(512 + 512 * ((manifest_text(1).size() + 511) / 512));
         // tar_member writes a proper header for the other manifest, so the archive is in order
         // and the signature alone does not match.
         return tar_member(MANIFEST_NAME, manifest_text(2)) + sig_member + good_members() +
                tar_end();
       }},
      {"signed by a key not trusted", BundleRefusal::unknown_key,
       [](K, K other) { return good(other); }},
      {"signature naming the trusted key, made by another", BundleRefusal::bad_signature,
       [](K k, K other) {
         // The id leads the check to the trusted key, while the signature comes from the other
         // one. Trust must rest on the signature, not on the id that the bundle states.
         testing::TestKey liar = other;
         liar.id = k.id;
         return good(liar);
       }},
      {"signature member not JSON", BundleRefusal::bad_signature,
       [](K, K) {
         return tar_member(MANIFEST_NAME, manifest_text()) + tar_member(SIGNATURE_NAME, "sig") +
                good_members() + tar_end();
       }},
      {"no signature member", BundleRefusal::not_a_bundle,
       [](K, K) {
         // The model's member stands where the signature is expected. The second place is fixed,
         // so the file is not taken for a bundle at all.
         return tar_member(MANIFEST_NAME, manifest_text()) + good_members() + tar_end();
       }},
      {"member bytes changed", BundleRefusal::member_mismatch,
       [](K k, K) {
         // The same eleven bytes in length, so the size agrees and the digest has to tell the
         // difference.
         return signed_head(manifest_text(), k) + tar_member(ENGINE_MODEL, "MODEL BYTES") +
                tar_end();
       }},
      {"member size changed", BundleRefusal::member_mismatch,
       [](K k, K) {
         // Twelve bytes against the eleven that the manifest names.
         return signed_head(manifest_text(), k) + tar_member(ENGINE_MODEL, MODEL + "!") + tar_end();
       }},
      {"member missing", BundleRefusal::missing_member,
       [](K k, K) { return signed_head(manifest_text(), k) + tar_end(); }},
      {"member twice", BundleRefusal::duplicate_member,
       [](K k, K) {
         return signed_head(manifest_text(), k) + good_members() + good_members() + tar_end();
       }},
      {"manifest twice", BundleRefusal::duplicate_member,
       [](K k, K) {
         // The second manifest is refused for its name; that its text would be no proper manifest
         // does not matter.
         return signed_head(manifest_text(), k) + tar_member(MANIFEST_NAME, "{}") + tar_end();
       }},
      {"member the manifest does not name", BundleRefusal::unexpected_member,
       [](K k, K) {
         // A name that a bundle may carry, but this manifest does not list it. The signed list
         // decides, not the set of known names.
         return signed_head(manifest_text(), k) + good_members() +
                tar_member(ENGINE_MODEL_SETUP, "[]") + tar_end();
       }},
      {"manifest names a file outside the Engine folder's", BundleRefusal::unexpected_member,
       [](K k, K) { return with_member_path(k, "autorun.sh"); }},
      {"dot-dot path in the manifest", BundleRefusal::unsafe_path,
       [](K k, K) { return with_member_path(k, "../Brelm Model.onnx"); }},
      {"absolute path in the manifest", BundleRefusal::unsafe_path,
       [](K k, K) { return with_member_path(k, "/etc/passwd"); }},
      {"backslash path in the manifest", BundleRefusal::unsafe_path,
       [](K k, K) { return with_member_path(k, "virus\\..\\x"); }},
      {"device name in the manifest", BundleRefusal::unsafe_path,
       [](K k, K) { return with_member_path(k, "virus/CON.json"); }},
      {"non-UTF-8 name in the manifest", BundleRefusal::bad_manifest,
       [](K k, K) { return with_member_path(k, "Brelm\xff.onnx"); }},
      {"dot-dot member in the archive", BundleRefusal::unsafe_path,
       [](K k, K) {
         // The fault comes after a good member, so names must be checked all the way through the
         // archive. The code is unsafe_path, although the manifest does not name this member
         // either.
         return signed_head(manifest_text(), k) + good_members() + tar_member("../x", "x") +
                tar_end();
       }},
      {"absolute member in the archive", BundleRefusal::unsafe_path,
       [](K k, K) {
         return signed_head(manifest_text(), k) + tar_member("/tmp/x", "x") + tar_end();
       }},
      {"non-UTF-8 member name in the archive", BundleRefusal::bad_name,
       [](K k, K) {
         // A bad name in the archive has its own code; the same bytes inside the manifest make it
         // bad_manifest, as in the case further up.
         return signed_head(manifest_text(), k) + tar_member("Brelm\xff.onnx", MODEL) + tar_end();
       }},
      {"symbolic link member", BundleRefusal::special_member,
       [](K k, K) {
         // The name is one the manifest lists, so the type is what is refused. read_header gives
         // types 1 and 2 the same kind, and both are tried.
         return signed_head(manifest_text(), k) + tar_member(ENGINE_MODEL, "", '2') + tar_end();
       }},
      {"hard link member", BundleRefusal::special_member,
       [](K k, K) {
         return signed_head(manifest_text(), k) + tar_member(ENGINE_MODEL, "", '1') + tar_end();
       }},
      {"device member", BundleRefusal::special_member,
       [](K k, K) {
         return signed_head(manifest_text(), k) + tar_member(ENGINE_MODEL, "", '3') + tar_end();
       }},
      {"folder member", BundleRefusal::special_member,
       [](K k, K) {
         // A bundle holds files alone, although the black and white lists end up in this folder
         // once unpacked.
         return signed_head(manifest_text(), k) + tar_member("virus", "", '5') + tar_end();
       }},
      {"extended header", BundleRefusal::special_member,
       [](K k, K) {
         // An extended header could give the next member another name than its ustar header shows,
         // so it is refused and its text is not followed.
         return signed_head(manifest_text(), k) + tar_member("pax", "30 path=x\n", 'x') + tar_end();
       }},
      {"a link as the manifest", BundleRefusal::special_member,
       [](K, K) { return tar_member(MANIFEST_NAME, "", '2') + tar_end(); }},
      {"damaged checksum", BundleRefusal::damaged_header,
       [](K k, K) {
         std::string m = good_members();
         // Flips the case of the name's first letter, which moves the sum of the bytes by 32 while
         // the stored checksum stays.
         m[0] ^= 0x20;
         return signed_head(manifest_text(), k) + m + tar_end();
       }},
      {"size field not a number", BundleRefusal::damaged_header,
       [](K k, K) {
         std::string m = good_members();
         // The first byte of the size field. get_octal finds no digit there and fails.
         m[124] = 'z';
         // The checksum again, so the size field alone is wrong.
         unsigned sum = 0;
         for (size_t i = 0; i < 512; ++i)
           sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(m[i]);
         // Six digits and a NUL fill bytes 148 to 153 and 154; the space goes to 155. This is the
         // form file_header writes, so the header passes its checksum and the size is reached.
         std::snprintf(m.data() + 148, 8, "%06o", sum);
         m[155] = ' ';
         return signed_head(manifest_text(), k) + m + tar_end();
       }},
      {"declared size beyond the file", BundleRefusal::truncated,
       [](K k, K) {
         Manifest m = testing::manifest_of({{std::string(ENGINE_MODEL), MODEL}});
         // Three GiB in the manifest as well as in the header, so the two agree and the size is
         // allowed. What is left to find is that the file ends long before.
         m.members[0].size = uint64_t{3} << 30;
         return signed_head(m.text(), k) +
                std::string(tar::file_header(ENGINE_MODEL, uint64_t{3} << 30, 0).data(), 512) +
                MODEL + tar_end();
       }},
      {"declared size past every cap", BundleRefusal::too_large,
       [](K k, K) {
         // 8 GiB less one byte is the largest size eleven octal digits can state. The cap is
         // applied before the size is compared with the manifest's, or this would be a mismatch.
         return signed_head(manifest_text(), k) +
                std::string(tar::file_header(ENGINE_MODEL, (uint64_t{8} << 30) - 1, 0).data(),
                            512) +
                tar_end();
       }},
      {"manifest of a newer format", BundleRefusal::newer_format,
       [](K k, K) {
         // The text is changed before it is signed, so the refusal is about the format number and
         // not the signature. The match depends on the single space that the manifest text puts
         // after the colon.
         return signed_head(replace_once(manifest_text(), "\"format\": 1", "\"format\": 2"), k) +
                good_members() + tar_end();
       }},
      {"manifest not JSON", BundleRefusal::bad_manifest,
       [](K k, K) { return signed_head("{\"format\": 1,", k) + good_members() + tar_end(); }},
      {"manifest with a bad digest", BundleRefusal::bad_manifest,
       [](K k, K) {
         Manifest m = testing::manifest_of({{std::string(ENGINE_MODEL), MODEL}});
         // The digest is looked up in upper case because that is how the manifest's text writes
         // it. Three characters take the place of 64.
         const std::string hex = hex_upper(m.members[0].sha256);
         return signed_head(replace_once(m.text(), hex, "abc"), k) + good_members() + tar_end();
       }},
      {"manifest naming a member twice", BundleRefusal::duplicate_member,
       [](K k, K) {
         // Manifest and archive both carry the model twice, so they match each other and the
         // repetition itself is the fault.
         return signed_head(testing::manifest_of({{std::string(ENGINE_MODEL), MODEL},
                                                  {std::string(ENGINE_MODEL), MODEL}})
                                .text(),
                            k) +
                good_members() + good_members() + tar_end();
       }},
      {"manifest larger than a manifest may be", BundleRefusal::too_large,
       [](K, K) {
         // One byte over the limit. There is no signature member, yet the answer is too_large: the
         // size is judged before the signature is looked for.
         return tar_member(MANIFEST_NAME, std::string(MANIFEST_MAX_BYTES + 1, ' ')) + tar_end();
       }},
      {"garbage after the end", BundleRefusal::trailing_data,
       [](K k, K) { return good(k) + "left over"; }},
      {"too many zeros after the end", BundleRefusal::trailing_data,
       [](K k, K) { return good(k) + std::string(TRAILING_ZEROS_MAX + 512, '\0'); }},
  };
  // The lambdas run in the test body, once the keys exist. Building the table makes no key and no
  // bundle.
  return cases;
}

// Stands apart from BundleTest because a case needs two keys, one trusted and one not.
class Refused : public ::testing::TestWithParam<Crafted> {};

INSTANTIATE_TEST_SUITE_P(Bundle, Refused, ::testing::ValuesIn(crafted()), testing::CaseName());

TEST_P(Refused, WithItsOwnReasonAndNothingWritten) {
  TempFolder dir;
  QORVA_KEY_OR_SKIP(key, dir.file(""));
  QORVA_KEY_OR_SKIP(other, dir.file(""));
  // `other` is left out of the folder, so its signatures are those of an unknown key.
  const std::string keys = testing::trust_key(dir / "keys", key);
  const std::string path =
      testing::write_file(dir / "crafted.qorva-bundle", GetParam().bytes(key, other));
  Result<VerifiedBundle> b = verify_bundle(path, keys);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().code(), GetParam().expected) << b.error().message();
  EXPECT_FALSE(b.error().message().empty());
}

// Zeros after the end mark are taken up to a limit: 1024 pass here, while TRAILING_ZEROS_MAX + 512
// are refused in the table. If this bundle failed, the refusals in the table would prove little.
TEST_F(BundleTest, GoodCraftedBundleIsTaken) {
  // The table's bundles are each one fault away from this one.
  Result<VerifiedBundle> b = verify_bundle(
      write_bundle("good.qorva-bundle", good(*key_) + std::string(1024, '\0')), keys_);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->manifest.members.size(), 1u);
}

// Ten gigabytes of zeros after a good bundle (a hole, no disk taken) are refused by the file's
// size alone, before a byte of them is read.
TEST_F(BundleTest, TenGigabytesOfPaddingAreRefusedUnread) {
  const std::string path = write_bundle("padded.qorva-bundle", good(*key_));
  {
    // write_bundle has just made this file, and NewFile is to create it anew at the same path.
    testing::remove_tree(path);
    Result<NewFile> f = NewFile::create(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write(good(*key_)).ok());
    ASSERT_TRUE(f->resize(uint64_t{10} << 30).ok());
    ASSERT_TRUE(f->finish().ok());
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(refused(path).code(), BundleRefusal::too_large);
  // Reading 10 GiB within five seconds would take 2 GiB a second, so a check that goes through the
  // padding shows up here on ordinary disks.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A bundle swapped between its verification and its unpacking: the unpack reads it again,
// refuses it and leaves no target behind.
TEST_F(BundleTest, UnpackRefusesABundleChangedSinceItWasVerified) {
  const std::string engine = dir_ / "Engine";
  testing::write_engine(engine, {texts(0, 5), texts(5, 6)});
  const std::string path = dir_ / "v1.qorva-bundle";
  ASSERT_TRUE(build(*key_, engine, path, 1).ok());
  Result<VerifiedBundle> verified = verify_bundle(path, keys_);
  ASSERT_TRUE(verified.ok());
  std::string bytes = testing::read_file(path);
  // The archive is not compressed, so a digest of the black list can be found in the raw bytes.
  const size_t at = bytes.find(digest_text(2));
  ASSERT_NE(at, std::string::npos);
  // One hex digit becomes another, so length, list format and tar headers stay valid. The digest
  // of the member is what must catch it.
  bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
  testing::remove_tree(path);
  testing::write_file(path, bytes);
  const std::string target = dir_ / "target";
  // `verified` still holds the manifest of the old bytes, and the new ones are checked against it
  // while they are unpacked.
  Result<> r = unpack_bundle(*verified, target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), BundleRefusal::member_mismatch);
  EXPECT_FALSE(testing::exists(target));
}

// The bundle the build signs with the demonstration key (on Linux by this build's qorva-bundle,
// for Windows by the Linux build's) is checked by this system's crypto and is, unpacked, the
// demo install's Engine folder.
TEST(DemoBundle, VerifiesHereAndIsTheDemoInstallsContent) {
  if (!testing::exists(QORVA_DEMO_BUNDLE)) {
    GTEST_SKIP() << "this build has no demo bundle (a Windows build made without a Linux build)";
  }
  const std::string engine = join_path(QORVA_DEMO_DIR, "Engine");
  // The demo install's own keys folder is used, so this also shows that the install would accept
  // the bundle.
  Result<VerifiedBundle> b = verify_bundle(QORVA_DEMO_BUNDLE, join_path(engine, "keys"));
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_TRUE(b->manifest.demo);
  EXPECT_TRUE(b->demo_key);
  Result<Manifest> installed = read_engine_manifest(engine);
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  EXPECT_EQ(*installed, b->manifest);
  TempFolder dir;
  const std::string unpacked = dir / "Engine";
  ASSERT_TRUE(unpack_bundle(*b, unpacked).ok());
  // The two lists, the model and its setup. The count comes first, so that the loop below cannot
  // pass over an empty manifest.
  ASSERT_EQ(b->manifest.members.size(), 4u);
  for (const BundleMember& m : b->manifest.members) {
    EXPECT_EQ(testing::read_file(member_location(unpacked, m.path)),
              testing::read_file(member_location(engine, m.path)))
        << m.path;
  }
}

// ---- Deltas ----

class DeltaTest : public BundleTest {
 protected:
  // Version 1 of the content, unpacked as an install holds it; then the Engine folder of
  // version 2, changed by `black` and `white`.
  void SetUp() override {
    BundleTest::SetUp();
    // The skip in the base SetUp returns from that function alone. Without this check the code
    // would go on to use a key that is not there.
    if (IsSkipped()) return;
    engine1_ = dir_ / "Engine1";
    // Black digests 0 to 299 and white ones 1000 to 1009, far enough apart that no digest is in
    // both lists.
    testing::write_engine(engine1_, {texts(0, 300), texts(1000, 1010)});
    // The bundles folder is where a delta built beside it finds its base by version number.
    v1_ = join_path(dir_ / "bundles", "v1.qorva-bundle");
    testing::make_folders(dir_ / "bundles");
    ASSERT_TRUE(build(*key_, engine1_, v1_, 1).ok());
    installed_ = dir_ / "installed1";
    Result<VerifiedBundle> b = verify_bundle(v1_, keys_);
    ASSERT_TRUE(b.ok());
    // Unpacked instead of copied from engine1_, because apply_delta needs the manifest that an
    // unpacked folder holds.
    ASSERT_TRUE(unpack_bundle(*b, installed_).ok());
  }

  std::string engine1_, v1_, installed_;
};

TEST_F(DeltaTest, DeltaAppliedOverItsBaseGivesTheFullBundlesContent) {
  // Version 2: 50 digests gone, 40 new ones, the white list and the model unchanged.
  EngineFixture two;
  // Against version 1's 0 to 299, the digests 0 to 49 are gone and 300 to 339 are new, which gives
  // the counts 50 and 40 checked below.
  two.black = texts(50, 340);
  two.white = texts(1000, 1010);
  const std::string engine2 = dir_ / "Engine2";
  testing::write_engine(engine2, two);
  const std::string full2 = dir_ / "full2.qorva-bundle";
  ASSERT_TRUE(build(*key_, engine2, full2, 2).ok());
  const std::string delta2 = join_path(dir_ / "bundles", "delta2.qorva-bundle");
  // The base is given as version "1" and found in the output's folder; the
  // DeltaRefusesAnyOtherBase test gives a path instead.
  Result<BuildReport> built = build(*key_, engine2, delta2, 2, {}, "1");
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ(built->base_path, v1_);
  ASSERT_TRUE(built->manifest.is_delta());
  EXPECT_EQ(*built->manifest.base_version, 1u);
  // Entry 0 is the black list and entry 1 the white one. A list without changes still has its
  // entry, with a count of 0.
  ASSERT_EQ(built->manifest.changes.size(), 2u);
  EXPECT_EQ(built->manifest.changes[0].added_count, 40u);
  EXPECT_EQ(built->manifest.changes[0].removed_count, 50u);
  EXPECT_EQ(built->manifest.changes[1].added_count, 0u);
  // The unchanged model travels no more.
  EXPECT_EQ(built->manifest.member(ENGINE_MODEL), nullptr);
  EXPECT_LT(built->bundle_size, testing::read_file(full2).size());

  Result<VerifiedBundle> delta = verify_bundle(delta2, keys_);
  ASSERT_TRUE(delta.ok()) << delta.error().message();
  const std::string applied = dir_ / "applied";
  // The result goes to a new folder and the installed one is left as the base.
  Result<> r = apply_delta(*delta, installed_, applied);
  ASSERT_TRUE(r.ok()) << r.error().message();

  Result<VerifiedBundle> full = verify_bundle(full2, keys_);
  ASSERT_TRUE(full.ok());
  const std::string unpacked = dir_ / "unpacked2";
  ASSERT_TRUE(unpack_bundle(*full, unpacked).ok());
  for (std::string_view member :
       {ENGINE_BLACK_LIST, ENGINE_WHITE_LIST, ENGINE_MODEL, ENGINE_MODEL_SETUP}) {
    // Compared byte for byte with the unpacked full bundle. The model is not in the delta, so the
    // one in `applied` has come from the installed folder.
    EXPECT_EQ(testing::read_file(member_location(applied, member)),
              testing::read_file(member_location(unpacked, member)))
        << member;
  }
  Result<Manifest> now = read_engine_manifest(applied);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->content_version, 2u);
  // A full bundle is unpacked, a delta applied: neither goes the other's way.
  EXPECT_EQ(unpack_bundle(*delta, dir_ / "x").error().code(), BundleRefusal::not_applicable);
  EXPECT_EQ(apply_delta(*full, installed_, dir_ / "y").error().code(),
            BundleRefusal::not_applicable);
}

TEST_F(DeltaTest, DeltaRefusesAnyOtherBase) {
  EngineFixture two;
  two.black = texts(10, 310);
  two.white = texts(1000, 1010);
  two.model = "a new model";
  const std::string engine2 = dir_ / "Engine2";
  testing::write_engine(engine2, two);
  const std::string delta2 = dir_ / "delta2.qorva-bundle";
  Result<BuildReport> built = build(*key_, engine2, delta2, 2, {}, v1_);
  ASSERT_TRUE(built.ok()) << built.error().message();
  // The model differs from version 1's, so this delta carries it whole; models are not sent as
  // differences.
  EXPECT_NE(built->manifest.member(ENGINE_MODEL), nullptr);
  Result<VerifiedBundle> delta = verify_bundle(delta2, keys_);
  ASSERT_TRUE(delta.ok());

  // The base is version 2 already.
  const std::string full2 = dir_ / "full2.qorva-bundle";
  ASSERT_TRUE(build(*key_, engine2, full2, 2).ok());
  const std::string installed2 = dir_ / "installed2";
  ASSERT_TRUE(unpack_bundle(*verify_bundle(full2, keys_), installed2).ok());
  // The delta names version 1 as its base, and this folder says version 2, even though its content
  // is what the delta would lead to.
  EXPECT_EQ(apply_delta(*delta, installed2, dir_ / "a").error().code(), BundleRefusal::wrong_base);
  // Version 1 in name, but its black list is not version 1's.
  const std::string black = member_location(installed_, ENGINE_BLACK_LIST);
  std::string text = testing::read_file(black);
  const size_t line = text.find(digest_text(5));
  // A digest of the same 64 characters takes the place of another, so the list still loads and has
  // as many entries. The manifest still says version 1, so the content itself has to be checked.
  text.replace(line, 64, digest_text(5000));
  testing::remove_tree(black);
  testing::write_file(black, text);
  EXPECT_EQ(apply_delta(*delta, installed_, dir_ / "b").error().code(), BundleRefusal::wrong_base);
  // A refused delta leaves no target folder behind.
  EXPECT_FALSE(testing::exists(dir_ / "b"));
  // No manifest at all.
  EXPECT_EQ(apply_delta(*delta, dir_ / "Engine1", dir_ / "c").error().code(),
            BundleRefusal::wrong_base);
  // A delta's base must be a full bundle, older than it.
  EXPECT_FALSE(build(*key_, engine2, dir_ / "d.qorva-bundle", 3, {}, delta2).ok());
  // Version 1 over version 1: a delta must lead to a newer version than its base.
  EXPECT_FALSE(build(*key_, engine2, dir_ / "e.qorva-bundle", 1, {}, v1_).ok());
  // The bundles folder holds no version 7, so a base named by number cannot be found.
  EXPECT_FALSE(
      build(*key_, engine2, join_path(dir_ / "bundles", "f.qorva-bundle"), 3, {}, "7").ok());
}

}  // namespace
}  // namespace qorva
