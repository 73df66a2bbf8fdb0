// File, download and exec protection over the system's own watches: a folder of the test's
// (inotify on Linux, ReadDirectoryChangesW on Windows), and on Linux as root a tmpfs of the
// test's own in a private mount namespace, marked alone (fanotify). QORVA_WATCH_SCOPE names
// only the test's folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <filesystem>
#include <fstream>

#include "defense/exec_guard.h"
#include "defense/file_guard.h"
#include "engines/hash_database.h"
#include "engines/tests/engine_fixtures.h"
#include "platform/digest.h"
#include "platform/file_events.h"
#include "platform/install_paths.h"
#include "quarantine/quarantine_manager.h"
#include "support/fixtures.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace qorva {
namespace {

using namespace defense_testing;
using namespace std::chrono_literals;
using engine_testing::add_engine;
using ::testing::Contains;
using ::testing::Not;

#ifdef _WIN32
constexpr const char* FOLDER_ROAD = "windows";
#else
constexpr const char* FOLDER_ROAD = "inotify";
#endif

class RoadTest : public ::testing::Test {
 protected:
  RoadTest() {
    testing::make_folders(watched);
    testing::make_folders(outside);
    store.publish(std::make_shared<QuarantineManager>(temp.file("quarantine")));
  }

  // Lists `bytes` as a threat.
  void list(const std::vector<std::string>& threats) {
    std::ofstream out(temp.file("virus.json"));
    out << "{\"file_hashes\": [";
    for (size_t i = 0; i < threats.size(); ++i) {
      out << (i ? ", \"" : "\"") << hex_upper(sha256(threats[i])) << "\"";
    }
    out << "]}";
    out.close();
    add_engine(engines, std::make_shared<VirusDatabase>(temp.file("virus.json")));
  }

  std::unique_ptr<FileGuard> guard(Result<std::unique_ptr<FileWatch>> watch, const char* road,
                                   FileGuardOptions options = {}) {
    EXPECT_TRUE(watch.ok()) << (watch.ok() ? "" : watch.error().message());
    auto made = std::make_shared<std::optional<OpenedWatch>>();
    if (watch.ok()) *made = OpenedWatch{std::move(watch).value(), road};
    options.own_folders.push_back(temp.file("quarantine"));
    auto g = std::make_unique<FileGuard>(engines, store, nullptr, options,
                                         [made]() -> Result<OpenedWatch> {
                                           if (!*made) return Error::of(std::errc::io_error, "x");
                                           OpenedWatch w = std::move(**made);
                                           made->reset();
                                           return w;
                                         });
    EXPECT_TRUE(g->set_enabled(true));
    return g;
  }

  std::vector<std::string> quarantined() const {
    std::vector<std::string> paths;
    for (const auto& item : store.get()->get_items()) paths.push_back(item.value("path", ""));
    return paths;
  }

  TempFolder temp;
  const std::string watched = temp.file("watched");
  const std::string outside = temp.file("outside");
  testing::ScopedEnv scope{"QORVA_WATCH_SCOPE", watched};
  testing::LogCapture lines;
  EngineHolder engines;
  QuarantineHolder store;
};

const std::string THREAT = "MZ" + std::string(4000, 't');

TEST_F(RoadTest, TheFolderRoadQuarantinesAThreatWrittenOrMovedInAndLeavesTheRest) {
  list({THREAT});
  auto g = guard(watch_folders({watched}), FOLDER_ROAD);
  const std::string written = testing::write_file(join_path(watched, "written.exe"), THREAT);
  const std::string moved = join_path(watched, "moved.exe");
  std::filesystem::rename(testing::write_file(join_path(outside, "moved.exe"), THREAT), moved);
  const std::string clean =
      testing::write_file(join_path(watched, "clean.exe"), "MZ" + std::string(4000, 'c'));
  ASSERT_TRUE(eventually([&] { return quarantined().size() == 2; })) << quarantined().size();
  EXPECT_THAT(quarantined(), Contains(written));
  EXPECT_THAT(quarantined(), Contains(moved));
  ASSERT_TRUE(g->wait_idle(10s));
  EXPECT_TRUE(testing::exists(clean));
  EXPECT_EQ(g->road(), FOLDER_ROAD);
}

TEST_F(RoadTest, ADownloadIsCheckedWhenItsInProgressNameBecomesItsOwn) {
  list({"a listed download"});
  FileGuardOptions options;
  options.every_type = true;
  options.source = "download";
  auto g = guard(watch_folders({watched}), FOLDER_ROAD, options);
  const std::string partial =
      testing::write_file(join_path(watched, "report.pdf.crdownload"), "a listed download");
  // Left under its in-progress name: a later event proves the guard read on past it.
  const std::string marker =
      testing::write_file(join_path(watched, "marker.pdf"), "a listed download");
  ASSERT_TRUE(eventually([&] { return !testing::exists(marker); }));
  EXPECT_TRUE(testing::exists(partial));
  const std::string final_name = join_path(watched, "report.pdf");
  std::filesystem::rename(partial, final_name);
  ASSERT_TRUE(eventually([&] { return !testing::exists(final_name); }));
  EXPECT_THAT(quarantined(), Contains(final_name));
}

#ifndef _WIN32
// The exec's error, or 0 when the program ran; its exit status in `status`.
int spawn(const std::string& program, int* status) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) return error;
  waitpid(pid, status, 0);
  return 0;
}

class MountTest : public RoadTest {
 protected:
  void SetUp() override {
    if (!mount.ok()) GTEST_SKIP() << mount.why_not();
    scope.set("QORVA_WATCH_SCOPE", mount.path());
  }
  testing::PrivateMount mount;
};

TEST_F(MountTest, FanotifyQuarantinesAThreatWrittenOnTheMarkedMount) {
  list({THREAT});
  auto notices = watch_mounts({mount.path()});
  if (!notices.ok()) GTEST_SKIP() << notices.error().message();
  auto g = guard(std::move(notices), "fanotify");
  const std::string written = testing::write_file(mount / "written.exe", THREAT);
  ASSERT_TRUE(eventually([&] { return !testing::exists(written); }));
  ASSERT_TRUE(g->wait_idle(10s));
  EXPECT_THAT(quarantined(), Contains(written));
}

TEST_F(MountTest, AThreatIsRefusedWithEpermAndQuarantinedAndACleanProgramRuns) {
  const std::string true_bytes = testing::read_file("/bin/true");
  // /bin/true with bytes after its end: it still runs, and its digest is listed.
  const std::string evil_bytes = true_bytes + "evil";
  list({evil_bytes});
  auto requests = watch_execs({mount.path()});
  if (!requests.ok()) GTEST_SKIP() << requests.error().message();
  ExecGuard refusal(engines, store, nullptr);
  FileGuardOptions options;
  options.exec = [&refusal](const FileEvent& event) { refusal.handle(event); };
  auto g = guard(std::move(requests), "fanotify", options);
  const std::string clean = testing::write_file(mount / "clean", true_bytes);
  const std::string evil = testing::write_file(mount / "evil", evil_bytes);
  std::filesystem::permissions(clean, std::filesystem::perms::owner_all);
  std::filesystem::permissions(evil, std::filesystem::perms::owner_all);

  int status = -1;
  EXPECT_EQ(spawn(clean, &status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(spawn(evil, &status), EPERM);
  ASSERT_TRUE(eventually([&] { return !testing::exists(evil); }));
  EXPECT_THAT(quarantined(), Contains(evil));
  EXPECT_EQ(refusal.counts().refused, 1u);
  // Run again unchanged, the clean program is known: one lookup.
  EXPECT_EQ(spawn(clean, &status), 0);
  EXPECT_EQ(refusal.counts().from_cache, 1u);
  // Closed, nothing is held any more: every exec runs.
  g.reset();
  refusal.close();
  EXPECT_EQ(spawn(clean, &status), 0);
}
#endif

}  // namespace
}  // namespace qorva
