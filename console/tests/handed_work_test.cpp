// The paths a later start hands over: every folder is scanned, one after another, each once the
// scan before it has ended; files are checked in their turn; what is not there is refused.
#include "console/handed_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace qorva {
namespace {

// A scanner that runs one scan at a time until the test ends it.
struct FakeConsole {
  std::mutex mutex;
  std::vector<std::string> done;  // "scan <path>" / "check <path>", in the order started
  std::atomic<bool> scanning{false};
  std::atomic<bool> overlapped{false};

  HandedWork::Actions actions() {
    return {[] { return true; },
            [this](const std::string& folder) {
              if (scanning.exchange(true)) overlapped = true;
              std::lock_guard lock(mutex);
              done.push_back("scan " + folder);
            },
            [this](const std::string& file) {
              std::lock_guard lock(mutex);
              done.push_back("check " + file);
            },
            [this] { return scanning.load(); }};
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return done.size();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return done;
  }
};

TEST(HandedWork, SeveralFoldersAreScannedOneAfterAnotherAndFilesInTheirTurn) {
  testing::TempFolder temp("qorva-handed");
  const std::string a = temp / "a", b = temp / "b";
  testing::make_folders(a);
  testing::make_folders(b);
  const std::string file = testing::write_file(temp.path() / "f.exe", "MZ");
  FakeConsole console;
  HandedWork work(console.actions());

  const auto answer = work.take({a, b, file, temp / "missing"});
  EXPECT_EQ(answer["taken"], 3);
  ASSERT_EQ(answer["refused"].size(), 1u);
  EXPECT_EQ(answer["refused"][0]["reason"], "missing");

  ASSERT_TRUE(testing::eventually([&] { return console.count() == 1; }));
  // The second folder waits while the first scan runs, and so does what was handed after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(console.count(), 1u);
  console.scanning = false;
  ASSERT_TRUE(testing::eventually([&] { return console.count() == 3; }));
  console.scanning = false;
  EXPECT_EQ(console.seen(), (std::vector<std::string>{"scan " + a, "scan " + b, "check " + file}));
  EXPECT_FALSE(console.overlapped);
}

TEST(HandedWork, EndingWhileAFolderWaitsForAScanStartsNothing) {
  testing::TempFolder temp("qorva-handed");
  const std::string a = temp / "a";
  testing::make_folders(a);
  FakeConsole console;
  console.scanning = true;  // the user's own scan, which outlives the console's end
  {
    HandedWork work(console.actions());
    work.take({a});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(console.count(), 0u);
}

}  // namespace
}  // namespace qorva
