// Where updated content lives, which content the engines take, and the swap that installs a
// new version: whole or not at all, even when the updater is stopped hard at any step.
#include "update/content_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "testing/case_table.h"
#include "testing/test_support.h"
#include "update/tests/support/content_fixtures.h"
#include "update/updater.h"

namespace qorva {
namespace {

using testing::fixture_bytes;
using testing::LogCapture;
using testing::read_file;
using testing::TempFolder;
using testing::whole_version_of;
using testing::write_content_version;
using testing::write_engine_folder;
using testing::write_file;

// A load test that passes whatever it is given, so that the version rules can be tried without
// starting the engines.
Result<> accept_load(const EngineFiles&) {
  return {};
}

// An install with shipped content (no record: the demonstration), a machine and a user
// content folder.
struct Places {
  // Declared first because the paths below are made from it, and members are initialized in the
  // order of their declaration.
  TempFolder tmp{"qorva-content"};
  std::string install = tmp / "install/Engine";
  std::string machine = tmp / "machine";
  std::string user = tmp / "user";
  // Version 0 and no content record, which choose_content takes as the demonstration that an
  // install ships with.
  Places() { write_engine_folder(install, 0, false); }
  // The machine's folder comes before the user's; with equal versions the machine's is taken.
  ContentChoice choose() const { return choose_content(install, {machine, user}); }
};

// What a folder holds in the choice: the version taken and where from.
struct ChoiceCase {
  const char* name;
  // Without a value, nothing is written to that folder, and the choice must cope with its absence.
  std::optional<uint64_t> machine;  // a valid version there
  std::optional<uint64_t> user;
  uint64_t expected_version;
  const char* expected_place;  // install, machine or user
  // Lets GoogleTest print the case's name in a failure instead of the raw bytes of the struct.
  friend void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }
};

class ContentChoiceTable : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ContentChoiceTable, TakesTheNewestValidContent) {
  const ChoiceCase& c = GetParam();
  Places places;
  // The version goes into a subfolder named "m", or "u" for the user, with a pointer to it. The
  // chosen folder is therefore the subfolder, not the content folder.
  if (c.machine) write_content_version(places.machine, "m", *c.machine);
  if (c.user) write_content_version(places.user, "u", *c.user);
  const ContentChoice choice = places.choose();
  EXPECT_EQ(choice.content.version, c.expected_version);
  const std::string place = std::string(c.expected_place);
  const std::string expected_folder = place == "install"   ? places.install
                                      : place == "machine" ? join_path(places.machine, "m")
                                                           : join_path(places.user, "u");
  EXPECT_EQ(choice.content.folder, expected_folder);
  EXPECT_EQ(choice.files.virus_db, EngineFiles::under(expected_folder).virus_db);
  // Asks the files themselves, so a choice that states one version but hands out another's files
  // would fail.
  EXPECT_EQ(whole_version_of(choice.files), c.expected_version);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ContentChoiceTable,
    ::testing::Values(ChoiceCase{"only the shipped content", {}, {}, 0, "install"},
                      ChoiceCase{"the machine's", 3, {}, 3, "machine"},
                      ChoiceCase{"the user's when newer", 3, 5, 5, "user"},
                      ChoiceCase{"the machine's when the user's is older", 3, 2, 3, "machine"},
                      ChoiceCase{"the machine's when both are equal", 4, 4, 4, "machine"},
                      ChoiceCase{"the user's alone", {}, 2, 2, "user"}),
    testing::CaseName());

TEST(ContentChoice, ShippedContentSaysWhatItsRecordSays) {
  Places places;
  EXPECT_TRUE(places.choose().content.demonstration);  // no record: the demo an install ships
  // Writes the shipped folder again, now as version 7 with a record that says it is no
  // demonstration. The record replaces the assumption made without one.
  write_engine_folder(places.install, 7, true, false);
  const ContentChoice choice = places.choose();
  EXPECT_EQ(choice.content.version, 7u);
  EXPECT_FALSE(choice.content.demonstration);
  // The fixture dates a version by adding its number to a fixed time, which shows that the date
  // comes from this record.
  EXPECT_EQ(choice.content.created, 1767225600 + 7);
}

// A newer version that does not verify never wins: it is passed over with a line, and the
// content folder's previous version takes its place when that one verifies.
TEST(ContentChoice, ContentThatDoesNotVerifyIsPassedOverWithALine) {
  struct Fault {
    const char* name;
    std::function<void(const Places&)> spoil;  // on the user's version 9 ("u9")
    // 3 when the user's folder has nothing left to offer and the machine's version wins, 8 when
    // the user's previous version steps in.
    uint64_t expected;
  };
  const std::vector<Fault> faults = {
      {"a file changed",
       [](const Places& p) {
         // The record still holds the digest of the old model, so the file no longer matches it.
         write_file(EngineFiles::under(join_path(p.user, "u9")).model, "other bytes");
       },
       3},
      {"a file missing",
       [](const Places& p) {
         testing::must(remove_file(EngineFiles::under(join_path(p.user, "u9")).white_db));
       },
       3},
      {"a record that is no JSON",
       [](const Places& p) {
         write_file(join_path(join_path(p.user, "u9"), CONTENT_RECORD_NAME), "{");
       },
       3},
      {"a pointer out of the folder",
       [](const Places& p) {
         // The pointer leads to the machine's version 3, which is sound. The chosen version would
         // be 3 even if it were followed, so the log line checked below is what shows that it was
         // refused.
         write_file(join_path(p.user, CONTENT_POINTER_NAME),
                    "{\"current\": \"../machine/m\", \"previous\": \"\"}");
       },
       3},
      {"a pointer that is no JSON",
       [](const Places& p) { write_file(join_path(p.user, CONTENT_POINTER_NAME), "v9"); }, 3},
      {"a changed current with a sound previous",
       [](const Places& p) {
         // Version 8 is sound and named as previous; version 9 is spoiled only afterwards. The
         // previous one beats the machine's version 3 because it is newer.
         write_engine_folder(join_path(p.user, "u8"), 8);
         write_file(join_path(p.user, CONTENT_POINTER_NAME),
                    "{\"current\": \"u9\", \"previous\": \"u8\"}");
         // An empty list is still valid JSON. It is refused because its digest is not the recorded
         // one.
         write_file(EngineFiles::under(join_path(p.user, "u9")).virus_db, "[]");
       },
       8},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // New folders for each fault, so that one spoiled file cannot affect the next case.
    Places places;
    write_content_version(places.machine, "m", 3);
    write_content_version(places.user, "u9", 9);
    fault.spoil(places);
    LogCapture log;
    const ContentChoice choice = places.choose();
    EXPECT_EQ(choice.content.version, fault.expected);
    EXPECT_EQ(whole_version_of(choice.files), fault.expected);
    // Passing over content must leave a trace in the log, or an install could stay on old content
    // without a sign of it.
    EXPECT_FALSE(log.starting_with("[更新] ").empty());
  }
}

// The updater's road over a stand-in source: the version rules, refusals that leave the
// content as it was, the rollback kept, older versions removed.
struct Updater {
  // Runs updates into the machine's content folder from a source that serves a prepared Engine
  // folder. The same folders stay in use from run to run, so a test can apply several versions one
  // after another.
  Places places;
  std::string source = places.tmp / "new/Engine";

  UpdateOutcome run(uint64_t version, bool allow_downgrade = false,
                    const TestLoad& load = accept_load) {
    // Written without a record. The version and date that choose_content later reports therefore
    // come from what the update writes out of NewContent.
    write_engine_folder(source, version, false);
    UpdateRequest request;
    request.content_folder = places.machine;
    request.allow_downgrade = allow_downgrade;
    request.test_load = load;
    request.source = [this, version](const std::string& staging,
                                     const ContentChoice&) -> Result<NewContent> {
      // The staging folder must be there by the time the source is asked, since a source may want
      // to unpack into it. This one returns its own folder instead.
      EXPECT_TRUE(is_folder(staging));
      // No digests are given, so there is nothing to compare the files with; a refusal test below
      // gives a wrong one.
      return NewContent{source, version, 1767225600, false, {}, {}};
    };
    // Set for the length of the run and put back after it, so that the update sees the test's
    // folders and not the real install's. The data folder has a name for each of Linux and
    // Windows.
    const testing::ScopedEnv install("QORVA_INSTALL_ROOT", places.tmp / "install");
    const testing::ScopedEnv machine("QORVA_MACHINE_CONTENT", places.machine);
    const testing::ScopedEnv data("XDG_DATA_HOME", places.tmp / "data");
    const testing::ScopedEnv local("LOCALAPPDATA", places.tmp / "data");
    return run_update(request);
  }
  std::vector<std::string> entries() const { return testing::list_folder(places.machine); }
};

TEST(Update, AppliesANewerVersionAndKeepsOneForARollback) {
  Updater u;
  // Version 1 has the shipped version 0 to beat, and the later ones the version installed in the
  // round before.
  for (uint64_t version : {1, 2, 3}) {
    const UpdateOutcome outcome = u.run(version);
    ASSERT_EQ(outcome.kind, UpdateKind::applied) << outcome.reason;
    EXPECT_EQ(outcome.content.version, version);
    EXPECT_EQ(u.places.choose().content.version, version);
    EXPECT_EQ(whole_version_of(u.places.choose().files), version);
  }
  // The pointer, the lock, the last check, the version in use and the one before it.
  const std::vector<std::string> entries = u.entries();
  // Three versions were applied but two folders remain: version 1 was removed when version 3 came
  // in.
  EXPECT_EQ(entries.size(), 5u) << ::testing::PrintToString(entries);
  const ContentPointer pointer = testing::must(read_content_pointer(u.places.machine));
  // The previous version is checked by its files, since a pointer to an incomplete folder would be
  // no use for a rollback.
  EXPECT_EQ(whole_version_of(EngineFiles::under(join_path(u.places.machine, pointer.previous))),
            2u);
}

TEST(Update, WeighsTheVersionAgainstTheInstalledOne) {
  Updater u;
  ASSERT_EQ(u.run(5).kind, UpdateKind::applied);
  // The same version again is no error: the outcome is `current`, unlike the refusal of an older
  // one.
  const UpdateOutcome same = u.run(5);
  EXPECT_EQ(same.kind, UpdateKind::current);
  EXPECT_EQ(same.content.version, 5u);
  const UpdateOutcome older = u.run(4);
  EXPECT_EQ(older.kind, UpdateKind::refused);
  // The refusal has to name the option that would allow the downgrade.
  EXPECT_NE(older.reason.find("--allow-downgrade"), std::string::npos) << older.reason;
  EXPECT_EQ(u.places.choose().content.version, 5u);
  // A downgrade in the content folder itself is taken when asked for.
  EXPECT_EQ(u.run(4, true).kind, UpdateKind::applied);
  // Version 4 wins although 5 was installed before it, because the pointer now names 4. The
  // shipped content is version 0 and does not stand in the way.
  EXPECT_EQ(whole_version_of(u.places.choose().files), 4u);
}

TEST(Update, ARefusalLeavesTheContentAsItWas) {
  struct Refusal {
    const char* name;
    std::function<UpdateOutcome(Updater&)> run;
    // A piece of the reason that must reach the caller, so that a refusal from some other step
    // does not pass for this one.
    const char* said;
  };
  const std::vector<Refusal> refusals = {
      {"engines that do not load",
       [](Updater& u) {
         // The source succeeds and the files are in order; the load test is the step that turns
         // the content down.
         return u.run(3, false, [](const EngineFiles&) -> Result<> {
           return Error::of(std::errc::invalid_argument, "the model does not load");
         });
       },
       "the model does not load"},
      {"a file unlike its manifest",
       [](Updater& u) {
         write_engine_folder(u.source, 3, false);
         UpdateRequest request;
         request.content_folder = u.places.machine;
         request.test_load = accept_load;
         request.source = [&u](const std::string&, const ContentChoice&) -> Result<NewContent> {
           // The digest belongs to other bytes than the model's, as if the file had changed after
           // its manifest was made.
           return NewContent{u.source, 3, 0, false, {{EngineFile::model, sha256("not the model")}},
                             {}};
         };
         return run_update(request);
       },
       "differs from its manifest"},
      {"a source that refuses",
       [](Updater& u) {
         UpdateRequest request;
         request.content_folder = u.places.machine;
         // No load test is set here, since the source's error ends the update before one is
         // needed.
         request.source = [](const std::string&, const ContentChoice&) -> Result<NewContent> {
           return Error::of(std::errc::invalid_argument, "bad signature");
         };
         return run_update(request);
       },
       "bad signature"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    Updater u;
    // Version 2 is there to be kept; a refusal over an empty folder would show nothing.
    ASSERT_EQ(u.run(2).kind, UpdateKind::applied);
    const std::string pointer = read_file(join_path(u.places.machine, CONTENT_POINTER_NAME));
    const std::vector<std::string> before = u.entries();
    LogCapture log;
    const UpdateOutcome outcome = refusal.run(u);
    EXPECT_EQ(outcome.kind, UpdateKind::refused);
    EXPECT_NE(outcome.reason.find(refusal.said), std::string::npos) << outcome.reason;
    // Pointer and folder listing must both be as before: the first shows that no switch took
    // place, the second that no staging folder was left behind.
    EXPECT_EQ(read_file(join_path(u.places.machine, CONTENT_POINTER_NAME)), pointer);
    EXPECT_EQ(u.entries(), before);
    EXPECT_EQ(whole_version_of(u.places.choose().files), 2u);
    EXPECT_FALSE(log.starting_with("[更新] 未更新: ").empty());
  }
}

TEST(Update, ASecondUpdaterAtOnceWaitsThenRefuses) {
  Updater u;
  ASSERT_EQ(u.run(1).kind, UpdateKind::applied);
  // Held until the end of the test, so the update below cannot get the lock however long it waits.
  const FileLock held =
      testing::must(FileLock::acquire(join_path(u.places.machine, CONTENT_LOCK_NAME)));
  UpdateRequest request;
  request.content_folder = u.places.machine;
  // Short, to keep the test quick; the update waits this long before it gives up.
  request.lock_wait = std::chrono::milliseconds(200);
  request.source = [](const std::string&, const ContentChoice&) -> Result<NewContent> {
    // The lock comes before the source, so a second updater must not get as far as fetching
    // anything.
    ADD_FAILURE() << "the second updater went on";
    return Error::of(std::errc::invalid_argument, "unreached");
  };
  const UpdateOutcome outcome = run_update(request);
  EXPECT_EQ(outcome.kind, UpdateKind::refused);
  EXPECT_NE(outcome.reason.find("another update is running"), std::string::npos) << outcome.reason;
}

// A power cut at each step: the updater stops hard after it, and whoever loads next finds the
// old content or the new one, each whole; the next update then succeeds over what is left.
TEST(Update, StoppedHardAtEveryStepTheContentIsOldOrNewWhole) {
  // Goes through the steps by number, which needs `locked` to be the first, `pruned` the last and
  // the values between them to have no gaps.
  for (int step = static_cast<int>(UpdateStep::locked);
       step <= static_cast<int>(UpdateStep::pruned); ++step) {
    SCOPED_TRACE("stopped after step " + std::to_string(step));
    Updater u;
    ASSERT_EQ(u.run(1).kind, UpdateKind::applied);
    write_engine_folder(u.source, 2, false);
    testing::ProgramRun run;
    // A child process does the update, because stopping hard would otherwise end the test itself.
    run.program = QORVA_STEP_CHILD;
    run.args = {u.places.machine, u.source, "2"};
    run.env = {{"QORVA_UPDATE_STOP_AFTER", std::to_string(step)},
               {"QORVA_INSTALL_ROOT", u.places.tmp / "install"},
               {"QORVA_MACHINE_CONTENT", u.places.machine},
               {"XDG_DATA_HOME", u.places.tmp / "data"},
               {"LOCALAPPDATA", u.places.tmp / "data"}};
    const testing::ProgramResult stopped = testing::run_program(run);
    ASSERT_TRUE(stopped.exited);
    // The status of a child that was stopped. One that ran to its end would give 0, as the next
    // run does, and fail here.
    EXPECT_EQ(stopped.status, 137);
    const uint64_t whole = whole_version_of(u.places.choose().files);
    // `switched` is the turning point. Up to the step before it the pointer names version 1, and
    // from then on version 2; no step may leave files of both.
    EXPECT_EQ(whole, step >= static_cast<int>(UpdateStep::switched) ? 2u : 1u);

    run.env.erase("QORVA_UPDATE_STOP_AFTER");
    run.env["QORVA_UPDATE_STOP_AFTER"] = std::nullopt;
    // The same child without the stop now installs version 3 over whatever the stopped run left,
    // be it a lock file, a staging folder or a finished version.
    run.args.back() = "3";
    write_engine_folder(u.source, 3, false);
    const testing::ProgramResult next = testing::run_program(run);
    ASSERT_TRUE(next.exited);
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(whole_version_of(u.places.choose().files), 3u);
    // The same five entries as after undisturbed updates, so the leftovers of the stopped run have
    // been cleared away.
    EXPECT_EQ(u.entries().size(), 5u) << ::testing::PrintToString(u.entries());
  }
}

}  // namespace
}  // namespace qorva

namespace qorva {
namespace {

namespace fs = std::filesystem;

// A copy of the demo install's Engine folder, whose engines load, as `folder` of `tmp`.
std::string demo_engine_copy(const TempFolder& tmp, const std::string& folder) {
  const fs::path to = fs::path(tmp.path()) / folder;
  // Only the parent is made, since the recursive copy creates the folder itself.
  fs::create_directories(to.parent_path());
  fs::copy(fs::path(QORVA_DEMO_DIR) / "Engine", to, fs::copy_options::recursive);
  return to.string();
}

TEST(TestLoad, SaysWhichEngineDoesNotLoad) {
  TempFolder tmp("qorva-test-load");
  struct Case {
    const char* name;
    std::function<void(const EngineFiles&)> spoil;
    // The message must name the engine at fault, because a user cannot tell from a bare failure
    // which file is bad.
    const char* said;  // empty: it loads
  };
  const std::vector<Case> cases = {
      {"the demo content", [](const EngineFiles&) {}, ""},
      {"a model that is no model", [](const EngineFiles& f) { write_file(f.model, "not a model"); },
       "the model does not load"},
      {"a black list that is no list", [](const EngineFiles& f) { write_file(f.virus_db, "{"); },
       "the black list does not load"},
      {"a white list missing", [](const EngineFiles& f) { fs::remove(f.white_db); },
       "the white list does not load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, named after it. The copy would fail on files that are already there,
    // and a spoiled file must not reach the next case.
    const EngineFiles files =
        EngineFiles::under(demo_engine_copy(tmp, testing::case_name(c.name) + "/Engine"));
    c.spoil(files);
    const Result<> loaded = test_load_engines(files);
    // An empty text marks the case that has to load. It shows that the demo content is sound, so
    // the other failures come from what was spoiled.
    if (*c.said == '\0') {
      EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_NE(loaded.error().message().find(c.said), std::string::npos)
          << loaded.error().message();
    }
  }
}

// qorva-scan takes the newest valid content as the console does: a file the shipped lists miss
// is a threat once a content folder's newer version lists it, and is not when that version
// does not verify.
TEST(ContentChoice, QorvaScanTakesTheNewestValidContent) {
  TempFolder tmp("qorva-scan-content");
  demo_engine_copy(tmp, "install/Engine");
  // Its content is in none of the shipped lists, so it can become a threat through the update
  // alone.
  const std::string listed = write_file(tmp / "listed.bin", "known to the update alone");
  const std::string machine = tmp / "machine";
  const std::string version = join_path(machine, "v2");
  const EngineFiles files = EngineFiles::under(demo_engine_copy(tmp, "machine/v2"));
  // The black list is replaced by one that holds this file's digest and nothing else.
  write_file(files.virus_db, "{\"file_hashes\": [\"" + hex_upper(*sha256_file(listed)) + "\"]}");
  ContentRecord record{2, 1767225600, false, {}};  // newer than any demonstration content
  for (EngineFile file : ENGINE_FILES) {
    // The digests are taken after the black list was changed; taken before, the record would not
    // match and version 2 would be passed over.
    record.digests.emplace_back(file, *sha256_file(engine_file_path(files, file)));
  }
  write_file(join_path(version, CONTENT_RECORD_NAME), record_text(record));
  const auto scan = [&] {
    testing::ProgramRun run;
#ifdef _WIN32
    run.program = std::string(QORVA_DEMO_DIR) + "/qorva-scan.exe";
#else
    run.program = std::string(QORVA_DEMO_DIR) + "/qorva-scan";
#endif
    // With the model off, the lists alone decide, and the result does not depend on how a model
    // rates the file.
    run.args = {"--model", "off", listed};
    // Install, content, data and config folders all lie in the temporary folder, under their Linux
    // and Windows names, so nothing on the machine itself affects the scan.
    run.env = {{"QORVA_INSTALL_ROOT", tmp / "install"}, {"QORVA_MACHINE_CONTENT", machine},
               {"XDG_DATA_HOME", tmp / "data"},         {"LOCALAPPDATA", tmp / "data"},
               {"XDG_CONFIG_HOME", tmp / "config"},     {"APPDATA", tmp / "config"}};
    run.out_file = tmp / "out";
    run.err_file = tmp / "err";
    const testing::ProgramResult result = testing::run_program(run);
    EXPECT_TRUE(result.exited);
    // 0 means that nothing was found and 1 that there was a threat, as the three scans below use
    // it.
    return result.status;
  };
  EXPECT_EQ(scan(), 0) << "no pointer yet: the shipped content";
  // Version 2 has been complete on disk since before the first scan; the pointer is what puts it
  // in use.
  write_file(join_path(machine, CONTENT_POINTER_NAME), "{\"current\": \"v2\", \"previous\": \"\"}");
  EXPECT_EQ(scan(), 1) << read_file(tmp / "out") << read_file(tmp / "err");
  // A valid but altered white list spoils the whole version, not just that list. The scan falls
  // back to the shipped content, which does not know the file, and finds nothing.
  write_file(files.white_db, "[]");  // no longer what its record says
  EXPECT_EQ(scan(), 0) << read_file(tmp / "out");
  EXPECT_NE(read_file(tmp / "err").find("[更新] 内容校验失败，已忽略: "), std::string::npos)
      << read_file(tmp / "err");
}

}  // namespace
}  // namespace qorva

namespace qorva {
namespace {

// The mirror list: the content folder's own, else the install's; comments, blank lines and
// spaces around a URL are no URLs; a list with anything but web addresses is not written.
TEST(Mirrors, TheFolderListElseTheInstallsAndOnlyWebAddressesAreWritten) {
  TempFolder tmp("qorva-mirrors");
  const testing::ScopedEnv root("QORVA_INSTALL_ROOT", tmp / "install");
  const std::string folder = tmp / "content";
  // With neither list present the answer is an empty list, not an error.
  EXPECT_TRUE(configured_mirrors(folder).empty());
  write_file(join_path(tmp / "install/Engine", MIRRORS_NAME), "https://shipped.invalid/\n");
  EXPECT_EQ(configured_mirrors(folder), std::vector<std::string>{"https://shipped.invalid/"});
  // One list with the forms a person might type: a comment line, a blank line, spaces around a
  // URL, a Windows line end and a comment after a URL.
  write_file(join_path(folder, MIRRORS_NAME),
             "# ours\n\n  https://a.invalid/q/  \r\nhttp://b.invalid/ # the second\n");
  EXPECT_EQ(configured_mirrors(folder),
            (std::vector<std::string>{"https://a.invalid/q/", "http://b.invalid/"}));
  const std::string before = read_file(join_path(folder, MIRRORS_NAME));
  // The second list has a good address beside a bad one. It is refused as a whole, and the good
  // one is not written either.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"ftp://c.invalid/"},
                                              {"https://ok.invalid/", "https://a b.invalid/"},
                                              {"file:///etc/passwd"}}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_FALSE(write_mirrors(folder, bad).ok());
    // The old list must still be there byte for byte, so the check has to come before the file is
    // opened for writing.
    EXPECT_EQ(read_file(join_path(folder, MIRRORS_NAME)), before);
  }
  ASSERT_TRUE(write_mirrors(folder, {"https://c.invalid/"}).ok());
  // Writing replaces the folder's list; the two earlier addresses are gone.
  EXPECT_EQ(configured_mirrors(folder), std::vector<std::string>{"https://c.invalid/"});
}

}  // namespace
}  // namespace qorva
