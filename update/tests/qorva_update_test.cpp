// qorva-update as a program, on signed bundles: what it applies, what it refuses (the content
// left as it was, the reason said), its exit codes, and a power cut at each of its steps.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/install_paths.h"
#include "support/bundle_fixtures.h"
#include "testing/test_mirror.h"
#include "testing/test_support.h"
#include "update/bundle_builder.h"
#include "update/content_store.h"

namespace qorva {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// What one run of the program left behind; the status starts at -1, which none of the exit codes
// expected below (0, 2, 64, 137) equals.
struct UpdateRun {
  int status = -1;
  std::string out, err;
};

// A demo install whose keys folder trusts a key of the test's, a machine content folder, and
// bundles of the demo's engines signed with that key.
class QorvaUpdate : public ::testing::Test {
 protected:
  // Works on a private copy of the demo's engines, because trust_key adds a file to its keys
  // folder and the demo itself has to stay as it is for the other tests. The machine content
  // folder is only named by the fixture, not made here.
  void SetUp() override {
    fs::create_directories(fs::path(install_));
    fs::copy(fs::path(QORVA_DEMO_DIR) / "Engine", fs::path(install_) / "Engine",
             fs::copy_options::recursive);
    testing::make_folders(dir_ / "keys-work");
    // Where no key can be made value() throws, so the test fails here instead of going on without
    // a signer.
    key_.emplace(testing::make_test_key(dir_ / "keys-work").value());
    testing::trust_key(join_path(join_path(install_, "Engine"), "keys"), *key_);
  }

  // A bundle of content `version`: the demo's engines, with `listed`'s digest on the black list
  // when given and `spoil` applied to the Engine folder before it is signed.
  std::string bundle(uint64_t version, const std::string& listed = "",
                     const std::function<void(const EngineFiles&)>& spoil = {},
                     const testing::TestKey* key = nullptr) {
    // Raising made_ first gives each call its own engine folder and bundle path. The folder stays
    // after the call, and the mirror test builds its delta from it by the same number.
    const std::string engine = dir_ / ("engine-" + std::to_string(++made_));
    fs::copy(fs::path(QORVA_DEMO_DIR) / "Engine", engine, fs::copy_options::recursive);
    // The demo's keys and its signed manifest stay out of the folder that is bundled. Removing
    // something that is not there is no error for these calls, so a demo without them works too.
    fs::remove_all(fs::path(engine) / "keys");
    fs::remove(fs::path(engine) / "manifest.json");
    fs::remove(fs::path(engine) / "manifest.sig");
    const EngineFiles files = EngineFiles::under(engine);
    // The black list is replaced whole by this one digest, so finding the digest in installed
    // content shows that the file came from this bundle. The listed file has to exist already,
    // since its digest is dereferenced unchecked.
    if (!listed.empty()) {
      write_file(files.virus_db,
                 "{\"file_hashes\": [\"" + hex_upper(*sha256_file(listed)) + "\"]}");
    }
    // Spoiling comes before signing, so the damaged file gets a matching digest and a good
    // signature. A refusal then has to come from looking at the file's content, not from the
    // signature check.
    if (spoil) spoil(files);
    BuildRequest request;
    request.engine_dir = engine;
    request.signer = (key ? *key : *key_).signer();
    request.content_version = version;
    request.created = static_cast<int64_t>(std::time(nullptr));
    request.out = dir_ / ("bundle-" + std::to_string(made_) + ".qorva-bundle");
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function gives back a
    // path. The error is asked for only when there is one.
    const Result<BuildReport> built = build_bundle(request);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message());
    return request.out;
  }

  // Runs the real program with its install, content folders, stopping point and certificate
  // authority all set through the environment, so a run works on the folders under dir_ and not on
  // those of the machine.
  UpdateRun update(const std::vector<std::string>& args,
                   const std::optional<std::string>& stop_after = std::nullopt,
                   const std::string& ca_file = "") {
    testing::ProgramRun run;
    run.program = join_path(QORVA_DEMO_DIR, PROGRAM);
    run.args = args;
    run.env = {{"QORVA_INSTALL_ROOT", install_},        {"QORVA_MACHINE_CONTENT", machine_},
               {"XDG_DATA_HOME", dir_ / "data"},        {"LOCALAPPDATA", dir_ / "data"},
               {"QORVA_UPDATE_STOP_AFTER", stop_after}, {"QORVA_UPDATE_CA_FILE", ca_file}};
    run.out_file = dir_ / "out.txt";
    run.err_file = dir_ / "err.txt";
    // The time limit turns a hung updater into a failed test. Every run writes to the same two
    // files, so their text is copied into the result before a later run replaces it.
    const testing::ProgramResult r = testing::run_program(run, std::chrono::minutes(2));
    EXPECT_TRUE(r.exited);
    return {r.status, read_file(run.out_file), read_file(run.err_file)};
  }

  // Makes a reader's choice in the test's own process. The data folders have to match those
  // update() sets, or the user content folder looked at here would be a different one from the
  // program's.
  ContentChoice installed() const {
    const testing::ScopedEnv data("XDG_DATA_HOME", dir_ / "data");
    const testing::ScopedEnv local("LOCALAPPDATA", dir_ / "data");
    return choose_content(join_path(install_, "Engine"), {machine_, user_content_folder()});
  }
  // The pointer file's raw text, empty while there is none. Comparing the text catches a rewrite
  // that installed() would miss, such as a changed "previous" beside the same current version.
  std::string pointer() const {
    const std::string path = join_path(machine_, CONTENT_POINTER_NAME);
    return testing::exists(path) ? read_file(path) : std::string();
  }

#ifdef _WIN32
  static constexpr const char* PROGRAM = "qorva-update.exe";
#else
  static constexpr const char* PROGRAM = "qorva-update";
#endif
  TempFolder dir_{"qorva-update"};
  // dir_ has to be declared above these two: members are initialised in the order of declaration,
  // and both paths are built from it.
  std::string install_ = dir_ / "install";
  std::string machine_ = dir_ / "machine";
  // Empty until SetUp, because the key's work folder has to be made first.
  std::optional<testing::TestKey> key_;
  int made_ = 0;
};

TEST_F(QorvaUpdate, AppliesThenSaysItIsCurrentAndWeighsOlderContent) {
  // The digest of this file stands in version 5's list alone, so it tells installed content of
  // version 5 from the demo's.
  const std::string listed = write_file(dir_ / "listed.bin", "known to version 5 alone");
  const std::string five = bundle(5, listed);
  UpdateRun run = update({"--from", five});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("applied: content version 5"), std::string::npos) << run.out;
  ContentChoice now = installed();
  EXPECT_EQ(now.content.version, 5u);
  EXPECT_FALSE(now.content.demonstration);
  EXPECT_NE(read_file(now.files.virus_db).find(hex_upper(*sha256_file(listed))), std::string::npos);

  // An equal version counts as success and not as a refusal: exit 0, with a different message.
  run = update({"--from", five});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("already current: content version 5"), std::string::npos) << run.out;

  const std::string four = bundle(4);
  run = update({"--from", four});
  // 4 is below the installed 5, so without the flag the run is refused, and the message has to
  // name the flag that would allow it.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find("--allow-downgrade"), std::string::npos) << run.out;
  EXPECT_EQ(installed().content.version, 5u);
  run = update({"--from", four, "--allow-downgrade"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(installed().content.version, 4u);
}

// Every refusal leaves the installed content as it was and says why.
TEST_F(QorvaUpdate, EachRefusalChangesNothingAndSaysWhy) {
  // Version 2 leaves room on both sides: a bundle of version 3 would be applied but for its one
  // defect, and version 1 is refused for its age alone.
  ASSERT_EQ(update({"--from", bundle(2)}).status, 0);
  const std::string before = pointer();
  testing::make_folders(dir_ / "stranger");
  const std::optional<testing::TestKey> stranger = testing::make_test_key(dir_ / "stranger");
  ASSERT_TRUE(stranger);
  struct Case {
    const char* name;
    // Made only when its turn comes, inside the loop and under the case's trace, so a failure
    // while building a bundle is reported with the case's name.
    std::function<std::string()> make;  // the bundle's path
    const char* said;
  };
  // The first three cases ask only for the general "not changed: " prefix; the last two look for
  // words that belong to their own reason, so a refusal on other grounds does not pass for them.
  const std::vector<Case> cases = {
      {"no such file", [&] { return dir_ / "nothing-here.qorva-bundle"; }, "not changed: "},
      {"cut short",
       [&] {
         const std::string whole = read_file(bundle(3));
         return write_file(dir_ / "cut.qorva-bundle", whole.substr(0, whole.size() / 2));
       },
       "not changed: "},
      {"signed by a key the install does not trust", [&] { return bundle(3, "", {}, &*stranger); },
       "not changed: "},
      {"a model that does not load",
       [&] { return bundle(3, "", [](const EngineFiles& f) { write_file(f.model, "no model"); }); },
       "the model does not load"},
      {"older than the installed", [&] { return bundle(1); }, "--allow-downgrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateRun run = update({"--from", c.make()});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    // The pointer's text and the version a reader picks are both compared, since either could
    // change without the other.
    EXPECT_EQ(pointer(), before);
    EXPECT_EQ(installed().content.version, 2u);
  }
}

TEST_F(QorvaUpdate, UsageErrorsAreExit64) {
  // An option without its value, an unknown option, and an option given twice. The usage text is
  // looked for on the error stream, while refusals are looked for in the normal output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--from"}, {"--bogus"}, {"--from", "a", "--from", "b"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const UpdateRun run = update(args);
    EXPECT_EQ(run.status, 64);
    EXPECT_NE(run.err.find("usage: qorva-update"), std::string::npos) << run.err;
  }
  EXPECT_EQ(update({"--help"}).status, 0);
}

// A power cut at each step of the real updater: the next load finds version 2 or version 3,
// each whole (its files match its record), never a mix; the next update then goes through.
TEST_F(QorvaUpdate, StoppedHardAtEveryStepTheNextLoadHasOneContentWhole) {
  // The bundles are built once and used in every turn, since the updater only reads them.
  const std::string two = bundle(2), three = bundle(3), four = bundle(4);
  // Steps are passed to the program as numbers, so the loop relies on the enumerators from locked
  // to pruned following one another without gaps. A new step between them is covered without a
  // change here.
  for (int step = static_cast<int>(UpdateStep::locked);
       step <= static_cast<int>(UpdateStep::pruned); ++step) {
    SCOPED_TRACE("stopped after step " + std::to_string(step));
    // Every turn after the first starts with version 4 installed, so going back to 2 needs the
    // flag.
    ASSERT_EQ(update({"--from", two, "--allow-downgrade"}).status, 0);
    const UpdateRun stopped = update({"--from", three}, std::to_string(step));
    // The status a hard stop is expected to give; it differs from 0, 2 and 64, so a run that ended
    // normally cannot pass for a stopped one.
    EXPECT_EQ(stopped.status, 137) << stopped.out << stopped.err;
    const ContentChoice after = installed();
    // The switch is the point where the new content takes over: a stop after locked or cleared
    // still finds 2, and a stop after switched or any later step finds 3.
    EXPECT_EQ(after.content.version, step >= static_cast<int>(UpdateStep::switched) ? 3u : 2u);
    EXPECT_TRUE(verified_content(after.content.folder).ok()) << after.content.folder;
    // A lock still held or leftovers in the way would show up here as a refusal. Version 4 is
    // newer than both 2 and 3, so no flag is needed whichever one was left.
    const UpdateRun next = update({"--from", four});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(installed().content.version, 4u);
  }
}

// The mirror road: the index, then the bundle it names (a delta made against exactly the
// content in use when it names one); an unchanged mirror costs one small request.
TEST_F(QorvaUpdate, FromAMirrorTheIndexThenTheBundleOrItsDelta) {
  testing::TestMirror mirror;
  const std::string five = bundle(5);
  mirror.serve("/q/full-5.qorva-bundle", read_file(five));
  // The last argument is the index's entity tag, quotes included; the client has to send it back
  // unchanged, which is checked through if_none_match below.
  mirror.serve("/q/latest", R"({"content_version": 5, "bundle": "full-5.qorva-bundle"})",
               "\"five\"");
  const std::string url = mirror.url("/q/");
  UpdateRun run = update({"--from", url});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(installed().content.version, 5u);
  // Current: the index is read whole once, then its validators make it one small request.
  for (int i = 0; i < 2; ++i) {
    run = update({"--from", url});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("already current: content version 5"), std::string::npos) << run.out;
  }
  // Three runs but one download of the bundle: the index's version number is enough to see that
  // the content is current.
  EXPECT_EQ(mirror.count("/q/full-5.qorva-bundle"), 1u);
  EXPECT_EQ(mirror.requests().back().if_none_match, "\"five\"");

  // Version 6 as a delta over 5 and as a whole: the delta is what is fetched.
  const std::string listed = write_file(dir_ / "listed.bin", "new in version 6");
  const std::string six = bundle(6, listed);
  BuildRequest delta;
  // made_ still names the folder version 6 was built from, so the delta and the whole bundle hold
  // the same files. No other call of bundle() may come between them.
  delta.engine_dir = dir_ / ("engine-" + std::to_string(made_));
  delta.signer = key_->signer();
  delta.content_version = 6;
  delta.base = five;
  delta.out = dir_ / "delta-6.qorva-bundle";
  delta.created = static_cast<int64_t>(std::time(nullptr));
  ASSERT_TRUE(build_bundle(delta).ok());
  mirror.serve("/q/delta-6-from-5.qorva-bundle", read_file(delta.out));
  mirror.serve("/q/full-6.qorva-bundle", read_file(six));
  // The content in use is 5, so the entry "5" has to be picked. The entry "4" names a file the
  // mirror does not have, and choosing it could not bring the delta that is counted below.
  mirror.serve("/q/latest",
               R"({"content_version": 6, "bundle": "full-6.qorva-bundle",
                   "deltas": {"4": "nothing-here", "5": "delta-6-from-5.qorva-bundle"}})",
               "\"six\"");
  run = update({"--from", url});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(installed().content.version, 6u);
  EXPECT_EQ(mirror.count("/q/delta-6-from-5.qorva-bundle"), 1u);
  EXPECT_EQ(mirror.count("/q/full-6.qorva-bundle"), 0u);
  // The black list differs between versions 5 and 6, so this shows that the delta's changed file
  // really landed.
  EXPECT_NE(read_file(installed().files.virus_db).find(hex_upper(*sha256_file(listed))),
            std::string::npos);
}

// A mirror that fails is bounded and changes nothing; the configured mirrors are tried in turn.
TEST_F(QorvaUpdate, AMirrorThatFailsChangesNothingAndTheNextOneIsTried) {
  ASSERT_EQ(update({"--from", bundle(2)}).status, 0);
  const std::string before = pointer();
  testing::TestMirror bad;
  bad.answer("/a/latest", 500);
  bad.redirect("/b/latest", "http://localhost:" + std::to_string(bad.port()) + "/a/latest");
  bad.serve("/c/latest", "not an index");
  // Version 9 is newer than the installed 2, so age does not stop it; the refusal has to come from
  // the bundle name, which climbs out of the mirror's folder.
  bad.serve("/d/latest", R"({"content_version": 9, "bundle": "../../etc/passwd"})");
  for (const char* path : {"/a/", "/b/", "/c/", "/d/"}) {
    SCOPED_TRACE(path);
    const UpdateRun run = update({"--from", bad.url(path)});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find("not changed: "), std::string::npos) << run.out;
    EXPECT_EQ(pointer(), before);
  }
  // The configured list: the failing mirror first, then one that serves.
  testing::TestMirror good;
  good.serve("/latest", R"({"content_version": 3, "bundle": "full.qorva-bundle"})");
  good.serve("/full.qorva-bundle", read_file(bundle(3)));
  // With no --from the addresses come from this file. The remark line and the blanks around the
  // second address check that the reader skips the one and trims the other.
  write_file(join_path(machine_, MIRRORS_NAME),
             "# ours\n" + bad.url("/a/") + "\n  " + good.url("/") + "  \n");
  const UpdateRun run = update({});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(installed().content.version, 3u);
}

TEST_F(QorvaUpdate, FromAnHttpsMirrorWithItsCertificateAuthority) {
  if (!testing::TestMirror::can_serve_https()) GTEST_SKIP() << "this build serves no HTTPS";
  testing::make_folders(dir_ / "tls");
  testing::TestMirror mirror(testing::TestMirror::Https{dir_ / "tls"});
  mirror.serve("/latest", R"({"content_version": 4, "bundle": "full.qorva-bundle"})");
  mirror.serve("/full.qorva-bundle", read_file(bundle(4)));
  // The same mirror is asked twice and only the authority file differs, so the second run's
  // success shows that the certificate caused the first refusal.
  EXPECT_EQ(update({"--from", mirror.url("/")}).status, 2) << "an unknown authority is refused";
  const UpdateRun run = update({"--from", mirror.url("/")}, std::nullopt, mirror.ca_file());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(installed().content.version, 4u);
}

}  // namespace
}  // namespace qorva
