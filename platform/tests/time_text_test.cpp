#include "platform/time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "platform/local_time.h"

namespace qorva {
namespace {

// The local calendar time read back as local time is the same second, in summer and winter
// and beyond 2038.
TEST(TimeText, LocalTimeRoundTrips) {
  for (const std::time_t t : {std::time_t{86400 * 365}, std::time_t{1700000000},
                              std::time_t{1719800000}, std::time_t{4102444800}}) {
    std::tm tm = local_calendar_time(t);
    EXPECT_EQ(std::mktime(&tm), t) << t;
  }
}

TEST(TimeText, FormatsTheLocalTime) {
  const auto when = std::chrono::system_clock::from_time_t(1700000000);
  const std::tm tm = local_calendar_time(1700000000);
  char expected[64];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(local_time_text("%Y-%m-%d %H:%M:%S", when), expected);
  EXPECT_EQ(local_time_text("%Y%m%d_%H%M%S", when).size(), 15u);
  EXPECT_NEAR(
      wall_seconds(),
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
      5.0);
}

}  // namespace
}  // namespace qorva
