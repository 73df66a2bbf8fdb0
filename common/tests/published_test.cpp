/*
 * Checks that a slot is empty until its single publication, refuses a second one, and never shows
 * readers a half-built value.
 */
#include "common/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qorva {
namespace {

// Sets ready after filling the vector, so a reader can check both the flag and the last element,
// 4095.
struct Built {
  Built() {
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i);
    ready = true;
  }
  std::vector<int> values = std::vector<int>(4096);
  bool ready = false;
};

TEST(Published, AbsentUntilPublishedThenFixed) {
  Published<Built> slot;
  EXPECT_FALSE(slot);
  EXPECT_EQ(slot.get(), nullptr);
  Built* b = slot.publish(std::make_shared<Built>());
  EXPECT_TRUE(slot);
  EXPECT_EQ(slot.get(), b);
  EXPECT_TRUE(slot->ready);
  EXPECT_THROW(slot.publish(std::make_shared<Built>()), std::logic_error);
  // The refused publication must leave the first value in place.
  EXPECT_EQ(slot.get(), b);
}

TEST(Published, ReadersSeeNothingOrTheFinishedValue) {
  for (int round = 0; round < 20; ++round) {
    Published<Built> slot;
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        const Built* b = nullptr;
        while (!(b = slot.get())) std::this_thread::yield();
        if (!b->ready || b->values.back() != 4095) ++bad;
      });
    }
    // Published after the readers start, so they may meet the empty slot first and spin.
    slot.publish(std::make_shared<Built>());
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

}  // namespace
}  // namespace qorva
