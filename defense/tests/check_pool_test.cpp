// The checks' pool: how many check at once, how many wait, in which order, what is not queued
// twice, and what its end waits for.
#include "defense/check_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/fixtures.h"

namespace qorva {
namespace {

using namespace defense_testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Offer = CheckPool::Offer;

// Checks that hold at a gate until the test opens it, and what they saw.
class Checks {
 public:
  CheckPool::Check check() {
    return [this](ProcessCheck& process) {
      {
        std::lock_guard lock(mutex_);
        begun_.push_back(process.key);
      }
      const int now = ++running_;
      for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
      }
      release.wait();
      --running_;
      if (process.key == "fails") throw std::runtime_error("check failed");
    };
  }
  std::vector<std::string> begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
  }
  int most() const { return most_; }

  Gate release;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> begun_;  // keys, in the order their checks began
  std::atomic<int> running_{0}, most_{0};
};

// Opens the gate when it goes, so that a failed assertion never leaves a pool waiting on it.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

ProcessCheck process(const std::string& key) {
  return {key, "/x/" + key, key, 1, std::nullopt};
}

TEST(CheckPool, AtMostItsWorkersCheckAndAFullQueueTakesNoMore) {
  struct Case {
    size_t workers, queue;
  };
  for (const Case& c : {Case{1, 3}, Case{3, 2}}) {
    SCOPED_TRACE(c.workers);
    Checks checks;
    CheckPool pool(checks.check(), {c.workers, c.queue});
    OpenAtEnd open{checks.release};
    std::vector<std::string> keys;
    for (size_t i = 0; i < c.workers + c.queue + 1; ++i) keys.push_back("p" + std::to_string(i));
    for (size_t i = 0; i < c.workers; ++i) {
      EXPECT_EQ(pool.offer(process(keys[i])), Offer::queued);
      ASSERT_TRUE(eventually([&] { return checks.begun().size() == i + 1; }));
    }
    for (size_t i = c.workers; i < c.workers + c.queue; ++i) {
      EXPECT_EQ(pool.offer(process(keys[i])), Offer::queued) << keys[i];
    }
    EXPECT_EQ(pool.offer(process(keys.back())), Offer::no_room);
    EXPECT_FALSE(pool.wait_idle(50ms));

    checks.release.open();
    ASSERT_TRUE(pool.wait_idle(10s));
    const auto begun = checks.begun();
    EXPECT_EQ(begun.size(), c.workers + c.queue);
    EXPECT_EQ(checks.most(), static_cast<int>(c.workers));
    // One worker takes the waiting ones oldest first.
    if (c.workers == 1) {
      EXPECT_THAT(begun, ElementsAreArray(keys.begin(), keys.end() - 1));
    }
    // Offered again once there is room, the one left out is checked.
    EXPECT_EQ(pool.offer(process(keys.back())), Offer::queued);
    ASSERT_TRUE(pool.wait_idle(10s));
    EXPECT_EQ(checks.begun().back(), keys.back());
  }
}

TEST(CheckPool, AnExecutableWaitingOrBeingCheckedIsNotQueuedAgain) {
  Checks checks;
  CheckPool pool(checks.check(), {1, 1});
  OpenAtEnd open{checks.release};
  EXPECT_EQ(pool.offer(process("a")), Offer::queued);
  ASSERT_TRUE(eventually([&] { return checks.begun().size() == 1; }));
  EXPECT_EQ(pool.offer(process("a")), Offer::duplicate);  // being checked
  EXPECT_EQ(pool.offer(process("b")), Offer::queued);
  EXPECT_EQ(pool.offer(process("b")), Offer::duplicate);  // waiting, in a full queue
  checks.release.open();
  ASSERT_TRUE(pool.wait_idle(10s));
  EXPECT_THAT(checks.begun(), ElementsAre("a", "b"));
  // Its check over, the executable is queued again (a failing check ends alone).
  for (const char* key : {"fails", "a"}) {
    EXPECT_EQ(pool.offer(process(key)), Offer::queued);
    ASSERT_TRUE(pool.wait_idle(10s));
  }
  EXPECT_THAT(checks.begun(), ElementsAre("a", "b", "fails", "a"));
}

TEST(CheckPool, ItsEndWaitsForTheCheckUnderWayAndDropsWhatWaits) {
  Checks checks;
  auto pool = std::make_unique<CheckPool>(checks.check(), CheckLimits{1, 4});
  pool->offer(process("a"));
  ASSERT_TRUE(eventually([&] { return checks.begun().size() == 1; }));
  pool->offer(process("b"));
  std::atomic<bool> ended{false};
  std::thread ending([&] {
    pool.reset();
    ended = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended);  // a is still being checked
  checks.release.open();
  ending.join();
  EXPECT_THAT(checks.begun(), ElementsAre("a"));
}

TEST(CheckPool, WithAgainAKeyOfferedWhileBeingCheckedIsCheckedOnceMoreAfter) {
  Checks checks;
  CheckPool pool(checks.check(), {1, 4, true});
  OpenAtEnd open{checks.release};
  EXPECT_EQ(pool.offer(process("a")), Offer::queued);
  ASSERT_TRUE(eventually([&] { return checks.begun().size() == 1; }));
  EXPECT_EQ(pool.offer(process("b")), Offer::queued);
  // Offered three times during its check: checked once more, ahead of what waits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.offer(process("a")), Offer::again);
  EXPECT_EQ(pool.offer(process("b")), Offer::duplicate);  // waiting
  checks.release.open();
  ASSERT_TRUE(pool.wait_idle(10s));
  EXPECT_THAT(checks.begun(), ElementsAre("a", "a", "b"));
}

}  // namespace
}  // namespace qorva
