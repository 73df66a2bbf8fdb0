/*
 * Makes the signing keys, Engine folders and raw archive pieces that the bundle tests are built
 * from. make_test_key reads a key's id from its public half, and that one id then names the
 * trusted key file, goes into the Signer and stands in the signature member, so the three agree.
 * Signing runs in process, except on Windows, where files in the key's work folder are handed to
 * the openssl program. For an archive made by hand, signed_head comes first, further tar_member
 * pieces follow and tar_end closes it.
 */
#include "bundle_fixtures.h"

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/install_paths.h"
#include "platform/signature.h"
#include "testing/test_support.h"
#include "update/bundle.h"
#include "update/list_text.h"
#include "update/tar.h"

namespace qorva::testing {
namespace {

#ifdef _WIN32
// The system's openssl program, reached through Wine. Wine does not wait for a Unix program it
// starts, so its output counts once it is whole.
bool openssl(const std::string& args, const std::string& output,
             const std::function<bool(const std::string&)>& whole) {
  // Success here does not mean the output is ready, so the file is polled until `whole` accepts
  // its content; waiting for it to exist would let a half-written file through.
  if (!run_unix_command("/usr/bin/openssl " + args)) return false;
  return eventually([&] { return exists(output) && whole(read_file(output)); });
}
// The Unix path, through the prefix's drive folder itself: openssl takes the colon of the
// prefix's "dosdevices/c:" for a URI's scheme.
std::string unix_path(const std::string& path) {
  std::string unix = wine_unix_path(path);
  // For example ".../dosdevices/c:/t/key1.key" becomes ".../drive_c/t/key1.key". The result is
  // quoted because it is pasted into a command line, where a blank would split it.
  const std::string drive = "/dosdevices/c:/";
  if (const size_t at = unix.find(drive); at != std::string::npos) {
    unix.replace(at, drive.size(), "/drive_c/");
  }
  return "\"" + unix + "\"";
}
bool ends_pem(const std::string& text) {
  // The newline is asked for as well, since the END line may be there only in part. The search
  // comes first, so back() is not called on empty text.
  return text.find("-----END ") != std::string::npos && text.back() == '\n';
}
// A whole DER signature: a sequence as long as it says.
bool whole_signature(const std::string& der) {
  // The second byte counts what follows the first two, so a sequence that says 70 is whole at 72
  // bytes. A P-256 signature is short enough for this one-byte length.
  return der.size() >= 8 && static_cast<uint8_t>(der[1]) + 2u == der.size();
}
#endif

}  // namespace

std::optional<TestKey> make_test_key(const std::string& work) {
  TestKey key;
  key.work = work;
#ifdef _WIN32
  if (!under_wine()) return std::nullopt;
  static int made = 0;
  // The counter keeps two keys made in one folder from sharing file names.
  const std::string stem = join_path(work, "key" + std::to_string(++made));
  if (!openssl(
          "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + unix_path(stem + ".key"),
          stem + ".key", ends_pem) ||
      !openssl("pkey -in " + unix_path(stem + ".key") + " -pubout -out " + unix_path(stem + ".pub"),
               stem + ".pub", ends_pem)) {
    return std::nullopt;
  }
  key.private_pem = read_file(stem + ".key");
  key.public_pem = read_file(stem + ".pub");
#else
  Result<KeyPair> pair = generate_key_pair();
  if (!pair.ok()) return std::nullopt;
  key.private_pem = pair->private_pem;
  key.public_pem = pair->public_pem;
#endif
  Result<PublicKey> pub = read_public_key(key.public_pem);
  if (!pub.ok()) return std::nullopt;
  key.id = pub->id;
  return key;
}

Result<std::string> TestKey::sign(std::string_view message) const {
#ifdef _WIN32
  // A fresh name for each signature: with a reused one, the wait in openssl() could accept the
  // signature of an earlier message.
  static int signed_count = 0;
  const std::string stem = join_path(work, "signed" + std::to_string(++signed_count));
  write_file(stem + ".key", private_pem);
  write_file(stem + ".msg", std::string(message));
  if (!openssl("dgst -sha256 -sign " + unix_path(stem + ".key") + " -out " +
                   unix_path(stem + ".sig") + " " + unix_path(stem + ".msg"),
               stem + ".sig", whole_signature)) {
    return Error(SignatureFault::unavailable, "the openssl program did not sign");
  }
  return read_file(stem + ".sig");
#else
  return sign_message(private_pem, message);
#endif
}

Signer TestKey::signer(bool demo) const {
  Signer s;
  s.key_id = id;
  s.demo = demo;
  // The lambda holds its own copy of the key, so the Signer may outlive this TestKey; on Windows
  // the work folder still has to exist when it signs.
  s.sign = [key = *this](std::string_view manifest) { return key.sign(manifest); };
  return s;
}

std::string trust_key(const std::string& folder, const TestKey& key, bool demo) {
  write_file(join_path(folder, key.id + (demo ? ".demo.pub" : ".pub")), key.public_pem);
  return folder;
}

std::string digest_text(uint64_t n) {
  return hex_upper(sha256("digest " + std::to_string(n)));
}

void write_engine(const std::string& folder, const EngineFixture& files) {
  for (auto [member, list] :
       {std::pair{ENGINE_BLACK_LIST, &files.black}, std::pair{ENGINE_WHITE_LIST, &files.white}}) {
    nlohmann::json j = {{"file_hashes", *list}};
    write_file(member_location(folder, member), j.dump(2) + "\n");
  }
  // An empty text means no file at all, whereas the two lists above are written even when they
  // hold nothing.
  if (!files.model.empty()) write_file(member_location(folder, ENGINE_MODEL), files.model);
  if (!files.setup.empty()) write_file(member_location(folder, ENGINE_MODEL_SETUP), files.setup);
}

std::string tar_member(std::string_view name, std::string_view data, char type) {
  tar::Block header = tar::file_header(name, data.size(), 0);
  if (type != '0') {
    // The type letter and the checksum again, over the changed header.
    header[156] = type;
    unsigned sum = 0;
    // The header's checksum adds up all its bytes with the eight of the checksum field itself, 148
    // to 155, counted as blanks.
    for (size_t i = 0; i < header.size(); ++i) {
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    }
    // Six octal digits and the closing zero byte fill 148 to 154, and the blank goes in 155: a sum
    // of 5000 is stored as "011610".
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    header[155] = ' ';
  }
  std::string out(header.data(), header.size());
  out.append(data);
  // Data is filled up to whole 512-byte blocks: 700 bytes get 324 zeros after them.
  out.append(tar::padding_after(data.size()), '\0');
  return out;
}

std::string tar_end() {
  return std::string(2 * tar::BLOCK, '\0');
}

Manifest manifest_of(const std::vector<std::pair<std::string, std::string>>& members,
                     uint64_t version) {
  Manifest m;
  m.content_version = version;
  // A fixed time, so the same members and version give the same manifest in every run.
  m.created = 1798000000;
  for (const auto& [path, bytes] : members) {
    m.members.push_back({path, bytes.size(), sha256(bytes)});
    // Each member is also listed as replaced, as befits a full bundle that builds on no earlier
    // content.
    m.replaces.push_back(path);
  }
  return m;
}

std::string signed_head(const std::string& manifest_text, const TestKey& key) {
  // The signature covers exactly the text stored below; formatting the manifest anew between the
  // two would break it.
  Result<std::string> der = key.sign(manifest_text);
  // The return type has no room for an error, so a failed signing ends the test by exception.
  if (!der.ok()) throw std::runtime_error(der.error().message());
  nlohmann::json sig = {
      {"key_id", key.id},
      {"algorithm", SIGNATURE_ALGORITHM},
      {"signature", hex_upper(reinterpret_cast<const uint8_t*>(der->data()), der->size())}};
  return tar_member(MANIFEST_NAME, manifest_text) + tar_member(SIGNATURE_NAME, sig.dump());
}

}  // namespace qorva::testing
