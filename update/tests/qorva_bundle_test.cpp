// qorva-bundle as a program: its three forms, what it says, its exit codes; and the demo
// install's content that the build signs with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/install_paths.h"
#include "support/bundle_fixtures.h"
#include "testing/case_table.h"
#include "testing/test_support.h"
#include "update/bundle.h"
#include "update/list_text.h"

namespace qorva {
namespace {

using testing::TempFolder;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool from the demo folder with its two output streams sent to files in dir. Both are
// read into the result before returning, so a later run reusing the same file names leaves earlier
// results as they were.
ToolRun bundle_tool(const TempFolder& dir, const std::vector<std::string>& args) {
  testing::ProgramRun run;
  run.program = join_path(QORVA_DEMO_DIR, "qorva-bundle");
  run.args = args;
  run.out_file = dir / "out.txt";
  run.err_file = dir / "err.txt";
  const testing::ProgramResult r = testing::run_program(run);
  EXPECT_TRUE(r.exited);
  return {r.status, testing::read_file(run.out_file), testing::read_file(run.err_file)};
}

// The one key a keygen folder holds, by the name of its private half.
std::string key_in(const std::string& folder) {
  // Returns the first match, or an empty string if there is none, so the caller must check for
  // that and call it while the folder holds a single key.
  for (const std::string& name : testing::list_folder(folder)) {
    if (name.ends_with(".key")) return join_path(folder, name);
  }
  return {};
}

// The steps build on each other: the key signs version 5, version 5 is the base of the version 6
// delta, and the same bundle is later damaged and used as an OUT that exists.
TEST(QorvaBundle, KeygenBuildVerifyWithFeedsAndADelta) {
  TempFolder dir;
  ToolRun keygen = bundle_tool(dir, {"keygen", dir / "keys"});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  const std::string key = key_in(dir / "keys");
  ASSERT_FALSE(key.empty());
  // The first 32 characters of the private key's file name are the key's id, which also names the
  // .pub file and appears in the tool's output.
  const std::string id = file_name_of(key).substr(0, 32);
  EXPECT_NE(keygen.out.find("key " + id), std::string::npos);
  // An exact comparison: any further permission bit, such as read for the group, fails it.
  EXPECT_EQ(std::filesystem::status(key).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string pub = join_path(dir / "keys", id + ".pub");
  ASSERT_TRUE(testing::exists(pub));
  // A second key beside it is a key of its own.
  ASSERT_EQ(bundle_tool(dir, {"keygen", dir / "keys"}).status, 0);
  // Two runs leave two pairs, each a private and a public file.
  EXPECT_EQ(testing::list_folder(dir / "keys").size(), 4u);

  const std::string engine = dir / "Engine";
  // The first list is the black one and the second the white one, here empty.
  testing::write_engine(engine, {{testing::digest_text(1)}, {}});
  std::string feed = "# black digests\n";
  for (int i = 2; i < 12; ++i)
    feed += testing::digest_text(i) + ":100:Test." + std::to_string(i) + "\n";
  feed += "bad\n" + testing::digest_text(1) + "\nworse\n";
  for (int i = 0; i < 6; ++i) feed += "x\n";
  testing::write_file(dir / "black.txt", feed);
  testing::write_file(dir / "white.txt", testing::digest_text(100) + "\n");

  ToolRun built = bundle_tool(
      dir, {"build", "--key", key, "--content-version", "5", "--black-text", dir / "black.txt",
            "--white-text", dir / "white.txt", engine, dir / "v5.qorva-bundle"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.out.find("11 digests, 8 bad lines (lines 12, 14, 15, 16, 17, ...)"),
            std::string::npos)
      << built.out;
  // Digest 1 is in both the engine and the feed and counts once, so the black list has 11 entries,
  // not 12.
  EXPECT_NE(built.out.find("black list 11 digests, white list 1"), std::string::npos) << built.out;

  const std::string trusted = dir / "trusted";
  testing::make_folders(trusted);
  // Only the public half of the first key goes into the trusted folder, apart from the private
  // keys and the second pair.
  testing::write_file(join_path(trusted, id + ".pub"), testing::read_file(pub));
  ToolRun verified = bundle_tool(dir, {"verify", "--keys", trusted, dir / "v5.qorva-bundle"});
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("content version 5"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("signed by key " + id), std::string::npos);

  // A delta against version 5 by its number: the full bundle of that version beside OUT.
  testing::write_engine(dir / "Engine6", {{testing::digest_text(1), testing::digest_text(50)}, {}});
  // No text feeds are passed, so the new lists are those of Engine6 alone.
  ToolRun delta = bundle_tool(dir, {"build", "--key", key, "--content-version", "6", "--base", "5",
                                    dir / "Engine6", dir / "v6-delta.qorva-bundle"});
  ASSERT_EQ(delta.status, 0) << delta.err;
  EXPECT_NE(delta.out.find("delta over version 5"), std::string::npos) << delta.out;
  // Version 5 has black digests 1 to 11 and white digest 100; Engine6 has black 1 and 50 and no
  // white. So 50 is added, 2 to 11 are removed, and the one white digest goes.
  EXPECT_NE(delta.out.find("black +1 -10 white +0 -1"), std::string::npos) << delta.out;
  ToolRun delta_verified =
      bundle_tool(dir, {"verify", "--keys", trusted, dir / "v6-delta.qorva-bundle"});
  EXPECT_EQ(delta_verified.status, 0) << delta_verified.err;
  EXPECT_NE(delta_verified.out.find("a delta over version 5"), std::string::npos);

  // Refused: another folder's keys, a damaged bundle, an existing OUT.
  ToolRun unknown =
      bundle_tool(dir, {"verify", "--keys", dir / "keys-none", dir / "v5.qorva-bundle"});
  // The folder keys-none is never created, so there is no key to accept the signature. Status 2
  // marks a refusal, unlike the 64 of a wrong command line.
  EXPECT_EQ(unknown.status, 2);
  std::string bytes = testing::read_file(dir / "v5.qorva-bundle");
  // Flips one bit 2,000 bytes before the end and keeps the size. The bundle must be at least that
  // long, or the index would wrap around.
  bytes[bytes.size() - 2000] ^= 1;
  testing::write_file(dir / "damaged.qorva-bundle", bytes);
  ToolRun damaged = bundle_tool(dir, {"verify", "--keys", trusted, dir / "damaged.qorva-bundle"});
  EXPECT_EQ(damaged.status, 2);
  EXPECT_NE(damaged.err.find("refused"), std::string::npos) << damaged.err;
  // The command line is complete and the key is real, so the existing OUT is what stops this
  // build.
  ToolRun again = bundle_tool(
      dir, {"build", "--key", key, "--content-version", "7", engine, dir / "v5.qorva-bundle"});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
}

struct UsageCase {
  std::string name;
  std::vector<std::string> args;
};

// Holds no state of its own; it only ties the cases to the test body.
class QorvaBundleUsage : public ::testing::TestWithParam<UsageCase> {};

// Apart from the option without its value, each build case is a full command with one thing
// missing or wrong. Names like k, E and O stand for no prepared files, so the command line has to
// be refused for its form.
INSTANTIATE_TEST_SUITE_P(
    QorvaBundle, QorvaBundleUsage,
    ::testing::Values(
        UsageCase{"no command", {}}, UsageCase{"unknown command", {"sign"}},
        UsageCase{"keygen without a folder", {"keygen"}},
        UsageCase{"keygen with two folders", {"keygen", "a", "b"}},
        UsageCase{"build without a key", {"build", "--content-version", "1", "E", "O"}},
        UsageCase{"build without a version", {"build", "--key", "k", "E", "O"}},
        UsageCase{"version zero", {"build", "--key", "k", "--content-version", "0", "E", "O"}},
        UsageCase{"version not a number",
                  {"build", "--key", "k", "--content-version", "1x", "E", "O"}},
        UsageCase{"option without its value", {"build", "--key"}},
        UsageCase{"unknown option",
                  {"build", "--key", "k", "--content-version", "1", "--fast", "E", "O"}},
        UsageCase{"build with one folder", {"build", "--key", "k", "--content-version", "1", "E"}},
        UsageCase{"verify without keys", {"verify", "F"}},
        UsageCase{"verify with two files", {"verify", "--keys", "K", "F", "G"}}),
    testing::CaseName());

TEST_P(QorvaBundleUsage, EndsWith64AndTheUsage) {
  TempFolder dir;
  ToolRun r = bundle_tool(dir, GetParam().args);
  // A status of 2 here would mean that the tool had taken the arguments as valid and failed later.
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("usage: qorva-bundle"), std::string::npos) << r.err;
}

// The demo install's Engine folder is the demo bundle unpacked, signed by the demonstration key
// it trusts, and says it is demonstration content.
TEST(QorvaBundle, DemoInstallHoldsTheSignedDemoContent) {
  const std::string engine = join_path(QORVA_DEMO_DIR, "Engine");
  Result<KeyRing> keys = load_keys(join_path(engine, "keys"));
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  // ASSERT, because the next line reads the first key and an empty ring would have none.
  ASSERT_EQ(keys->keys.size(), 1u);
  EXPECT_TRUE(keys->keys[0].demo);
  Result<Manifest> manifest = read_engine_manifest(engine);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_TRUE(manifest->demo);
  // Hashes each listed file where it lies in the install, so content changed after the manifest
  // was made shows up under its path.
  for (const BundleMember& m : manifest->members) {
    EXPECT_EQ(sha256_file(member_location(engine, m.path)), m.sha256) << m.path;
  }
  // The loop above sees only what the manifest lists; the fixed count catches a member missing
  // from the list itself, and must change when the demo content gains or loses one.
  EXPECT_EQ(manifest->members.size(), 4u);
  // No private key in the install.
  for (const std::string& name : testing::list_folder(join_path(engine, "keys"))) {
    // Stricter than looking for private keys: a .key file fails, and so does a public key without
    // the .demo part in its name.
    EXPECT_TRUE(name.ends_with(".demo.pub")) << name;
  }
}

}  // namespace
}  // namespace qorva
