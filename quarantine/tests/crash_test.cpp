// A process killed at any moment while it quarantines and restores files: afterwards a new
// store on the same folder lists every copy, every original is in place or listed, and every
// file whose original is gone can be restored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "quarantine/quarantine_manager.h"
#include "support/fixtures.h"

namespace qorva {
namespace {

using testing::exists;
using testing::LogCapture;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

constexpr int ROUNDS = 40;
constexpr int FILES_PER_ROUND = 12;

// A second file system, where the store copies instead of renaming: /dev/shm where it is one.
std::unique_ptr<TempFolder> other_file_system(const TempFolder& tmp) {
  struct stat here {
  }, there{};
  if (::stat(tmp.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    return nullptr;
  }
  try {
    return std::make_unique<TempFolder>("qorva-crash", "/dev/shm");
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// One file at a time, then all of them as one batch, and back again.
[[noreturn]] void quarantine_forever(const std::string& q, const std::vector<std::string>& paths) {
  set_log_sink([](std::string_view) {});
  QuarantineManager store(q);
  std::vector<QuarantineRequest> batch;
  for (const std::string& path : paths) batch.push_back({path, "Trojan", std::nullopt});
  for (;;) {
    for (const std::string& path : paths) store.add_file_copy(path, "Trojan");
    store.restore_all();
    store.add_file_copies(batch);
    store.restore_all();
  }
}

// What a killed write of the list or of a copy leaves beside the list: gone once a store loaded.
std::vector<std::string> temporaries_in(const std::string& q) {
  std::vector<std::string> found;
  for (const std::string& name : testing::list_folder(q)) {
    const bool list_temp =
        name.rfind(std::string(QUARANTINE_INFO_NAME) + ".", 0) == 0 && name != QUARANTINE_LOCK_NAME;
    if (list_temp || name.rfind(".qorva-copy-", 0) == 0) found.push_back(name);
  }
  return found;
}

TEST(QuarantineCrash, KilledAtAnyMomentLosesNoFile) {
  TempFolder tmp;
  const auto other = other_file_system(tmp);
  if (!other) std::printf("no second file system: every move is a rename\n");
  const std::string q = tmp / "q";
  std::mt19937 rng(20261221);
  std::map<std::string, std::string> originals;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> paths;
    for (int i = 0; i < FILES_PER_ROUND; ++i) {
      const bool copied = other && i % 3 == 0;
      const std::string rel = "r" + std::to_string(round) + "/f" + std::to_string(i) + ".exe";
      const std::string path = copied ? *other / rel : tmp / ("src/" + rel);
      originals[path] = std::string(i % 4 == 0 ? 300000 : 2000, 'x') + path;
      write_file(path, originals[path]);
      paths.push_back(path);
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) quarantine_forever(q, paths);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);  // our own child
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    testing::expect_nothing_lost(q, originals);
    EXPECT_TRUE(temporaries_in(q).empty()) << temporaries_in(q)[0];
    if (HasFailure()) return;

    // Back to a clean start: what is gone comes back, records of files in place go.
    LogCapture quiet;
    QuarantineManager store(q);
    for (auto items = store.get_items(); !items.empty(); items = store.get_items()) {
      const std::string id = items[0]["id"], path = items[0]["path"];
      if (exists(path)) {
        ASSERT_TRUE(store.delete_file(id)) << path;
      } else {
        ASSERT_TRUE(store.restore_file(id)) << path;
        EXPECT_EQ(read_file(path), originals[path]);
      }
    }
    for (const auto& [path, content] : originals) ASSERT_TRUE(exists(path)) << path;
  }
}

}  // namespace
}  // namespace qorva
