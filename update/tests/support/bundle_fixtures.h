#pragma once
// What the bundle tests share: a signing key of the test's own, an Engine folder to bundle, and
// the raw pieces of an archive for bundles made wrong on purpose.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/digest.h"
#include "update/bundle_builder.h"
#include "update/manifest.h"

namespace qorva::testing {

// A P-256 key pair made for the test: by OpenSSL in this process on Linux, by the system's
// openssl program under Wine (signing is Linux's alone), in `work`, which must outlive it.
struct TestKey {
  std::string private_pem;
  std::string public_pem;
  std::string id;
  std::string work;
  // The signer of this key; with `demo` its bundles are demonstration content.
  Signer signer(bool demo = false) const;
  Result<std::string> sign(std::string_view message) const;
};
// Empty where no key can be made (Windows outside Wine).
std::optional<TestKey> make_test_key(const std::string& work);

// Writes the key's public half into `folder` as the keys folder holds it ("<id>.pub", or
// "<id>.demo.pub"); returns the folder.
std::string trust_key(const std::string& folder, const TestKey& key, bool demo = false);

// An Engine folder: the lists as the install's demo writes them (indented JSON), the model and
// its setup file as given (absent when empty).
struct EngineFixture {
  std::vector<std::string> black;
  std::vector<std::string> white;
  std::string model = "model bytes";
  std::string setup = "[\"size\"]\n";
};
void write_engine(const std::string& folder, const EngineFixture& files);
// A digest text made from a number: 64 upper-case hex digits.
std::string digest_text(uint64_t n);

// A ustar member: its header (the type letter as given) and its data padded to the block.
std::string tar_member(std::string_view name, std::string_view data, char type = '0');
// The archive's end: two zero blocks.
std::string tar_end();
// The manifest of a full bundle holding these members (path, bytes), in their order.
Manifest manifest_of(const std::vector<std::pair<std::string, std::string>>& members,
                     uint64_t version = 1);
// manifest.json and manifest.sig as a bundle begins, signed by `key`.
std::string signed_head(const std::string& manifest_text, const TestKey& key);

}  // namespace qorva::testing

#define QORVA_KEY_OR_SKIP(var, work)                                                           \
  std::optional<::qorva::testing::TestKey> var##_made = ::qorva::testing::make_test_key(work); \
  if (!var##_made) GTEST_SKIP() << "no key can be made here: signing needs OpenSSL";           \
  const ::qorva::testing::TestKey& var = *var##_made
