// The run: its balloons around the pool, and the pool itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/win32_backend.h"
#include "tools/common/notifier.h"
#include "tools/common/tool_time.h"
#include "tools/junk_cleaner/system_cleaner.h"
#include "tools/junk_cleaner/task_pool.h"
#include "tools/junk_cleaner/tests/support/junk_tree.h"

namespace qorva::tools {
namespace {

using testing::JunkTree;
using testing::ScopedEnv;

// Runs the cleaner with the Windows calls and the sleeps recorded instead of performed, and with
// its environment pointed into a temporary tree. The member order matters: scoped_ holds on to
// backend_, so it is declared after it and destroyed before it.
class RunCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures this fixture, so TearDown has to put the previous sleeper back before
    // the fixture goes. Since waits are only noted down, a run that asks for ten seconds of them
    // ends at once.
    previous_ = set_tool_sleeper([this](double s) { sleeps_.push_back(s); });
    tree_.point_environment(env_);
  }
  void TearDown() override { set_tool_sleeper(previous_); }

  std::vector<std::u16string> balloon_texts() const {
    std::vector<std::u16string> out;
    for (const auto& c : backend_.calls_of("Shell_NotifyIconW")) {
      // Other messages to the same function are passed over, so each balloon gives one text, in
      // the order shown.
      if (c.message == NIM_MODIFY) out.push_back(win32::field_text(c.record.szInfo, 256));
    }
    return out;
  }

  SystemCleaner cleaner() const {
    SystemCleaner c;
    // Without partitions the recycle bin task has nothing to visit; otherwise it would work on the
    // mount points of the machine that runs the test.
    c.list_partitions = [] { return std::vector<Partition>{}; };
    return c;
  }

  win32::RecordingBackend backend_;
  win32::ScopedBackend scoped_{backend_};
  Sleeper previous_;
  std::vector<double> sleeps_;
  JunkTree tree_;
  ScopedEnv env_;
};

TEST_F(RunCleanupTest, NothingToCleanAnywhere) {
  SystemCleaner c = cleaner();
  c.run_cleanup();
  EXPECT_EQ(balloon_texts(),
            (std::vector<std::u16string>{u"我们正在后台清理垃圾，清理完成会提醒您，请耐心等待！",
                                         u"垃圾清理完成，没有发现可清理的垃圾文件"}));
  EXPECT_EQ(sleeps_, (std::vector<double>{4.0, 2.0, 4.0}));
  EXPECT_EQ(c.total_cleaned, 0u);
  // Each balloon is a whole add/show/remove of its own.
  EXPECT_EQ(backend_.calls_of("CreateWindowExW").size(), 2u);
  EXPECT_EQ(backend_.calls_of("DestroyWindow").size(), 2u);
}

TEST_F(RunCleanupTest, TheTotalOfAllTasksInTheLastBalloon) {
  tree_.file("temp/a.tmp", 512);
  tree_.file("win/Prefetch/b.pf", 512);
  tree_.file("win/SoftwareDistribution/Download/c", 512);
  SystemCleaner c = cleaner();
  c.icon_path = JunkTree::utf8(tree_.file("talvoLOGO.ico", 1));
  c.run_cleanup();
  EXPECT_EQ(c.total_cleaned, 1536u);
  ASSERT_EQ(balloon_texts().size(), 2u);
  EXPECT_EQ(balloon_texts()[1], u"垃圾清理完成，共清理了：1.5 KB");
  for (const auto& call : backend_.calls_of("Shell_NotifyIconW")) {
    if (call.message != NIM_MODIFY) continue;
    EXPECT_EQ(win32::field_text(call.record.szInfoTitle, 64), u"QORVA Security");
  }
  for (const auto& load : backend_.calls_of("LoadImageW")) {
    EXPECT_EQ(load.text1, std::u16string(tree_.at("talvoLOGO.ico").u16string()));
  }
  EXPECT_EQ(backend_.calls_of("LoadImageW").size(), 2u);
}

#ifndef _WIN32
// Each of the user's own places that gave something adds its line; one that gave nothing none.
TEST_F(RunCleanupTest, TheUsersOwnPlacesEachSayTheirPartOnALine) {
  tree_.file("temp/a.tmp", 1024);
  tree_.file("cache/thumbnails/normal/a.png", 2048);
  tree_.file("data/Trash/files/a", 512);
  SystemCleaner zh = cleaner();
  zh.run_cleanup();
  tree_.file("data/Trash/files/b", 1536);
  SystemCleaner en = cleaner();
  en.language = Language::en;
  en.run_cleanup();
  ASSERT_EQ(balloon_texts().size(), 4u);
  EXPECT_EQ(balloon_texts()[1],
            u"垃圾清理完成，共清理了：3.5 KB\n缩略图缓存：2.0 KB\n回收站：512 B");
  EXPECT_EQ(balloon_texts()[3], u"Junk cleanup finished, 1.5 KB cleaned up\nTrash: 1.5 KB");
}
#endif

TEST_F(RunCleanupTest, TheBalloonsInEnglish) {
  SystemCleaner nothing = cleaner();
  nothing.language = Language::en;
  nothing.run_cleanup();
  tree_.file("temp/a.tmp", 1536);
  SystemCleaner some = cleaner();
  some.language = Language::en;
  some.run_cleanup();
  EXPECT_EQ(balloon_texts(),
            (std::vector<std::u16string>{
                u"Cleaning up junk files in the background. You will be told when it is done.",
                u"Junk cleanup finished, no junk files were found",
                u"Cleaning up junk files in the background. You will be told when it is done.",
                u"Junk cleanup finished, 1.5 KB cleaned up"}));
}

TEST(TaskPoolTest, FourStartAtOnceTheRestFollowAndResultsKeepTheirOrder) {
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, started_first_four = 0;
  std::vector<int> start_order;
  std::vector<std::function<uint64_t()>> tasks;
  for (int i = 0; i < 7; ++i) {
    tasks.push_back([&, i]() -> uint64_t {
      std::unique_lock lock(m);
      start_order.push_back(i);
      // The counters are only touched with m held, so they need no atomics.
      most = std::max(most, ++running);
      if (i < 4) {
        // The first four only end once all four run: a smaller pool would stall here.
        ++started_first_four;
        cv.notify_all();
        // Waiting releases m, which lets the other tasks in. The time limit turns a pool that is
        // too small into a failed expectation instead of a hang.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return started_first_four == 4; });
      }
      --running;
      // Thrown after running has been lowered, so the failure does not distort the count;
      // unwinding releases the lock.
      if (i == 2) throw std::runtime_error("task failed");
      return static_cast<uint64_t>(100 + i);
    });
  }
  const auto results = run_on_pool(tasks, 4);
  EXPECT_EQ(started_first_four, 4);
  EXPECT_EQ(most, 4);
  ASSERT_EQ(results.size(), 7u);
  const std::vector<std::optional<uint64_t>> want{100, 101, std::nullopt, 103, 104, 105, 106};
  EXPECT_EQ(results, want);
  // Tasks 5 to 7 start only once one of the first four has ended.
  ASSERT_EQ(start_order.size(), 7u);
  // Which of the first four gets the lock first is up to the scheduler, so they are compared
  // sorted.
  std::vector<int> first(start_order.begin(), start_order.begin() + 4);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace qorva::tools
