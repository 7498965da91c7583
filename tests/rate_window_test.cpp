/*
 * Checks a byte counter that lets old traffic fade: once the window is 30 seconds old, its bytes
 * and its age are both halved. Times are passed in as plain seconds, so the tests move through
 * them without waiting, and only the last test reads the system clock.
 */
#include "network/RateWindow.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <vector>

namespace network {
namespace {

TEST(RateWindow, HalvesWeightAndLengthOnceThirtySecondsOld) {
  struct Step {
    int32_t bytes;
    int64_t now;
    int32_t expectBytes;
    int64_t expectStart;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // New bytes are added before the halving. In the second case 100 + 1 = 101 becomes 50, and the
  // age of 30 becomes 15, which moves the start to 1030 - 15 = 1015. In the third, 7 becomes 3 and
  // 31 becomes 15.
  const Case cases[] = {
      {"young window accumulates", {{10, 1000, 10, 1000}, {5, 1029, 15, 1000}}},
      {"exactly 30 s halves", {{100, 1010, 100, 1000}, {1, 1030, 50, 1015}}},
      {"odd elapsed truncates", {{7, 1031, 3, 1016}}},
      {"long idle keeps half its length", {{40, 1000, 40, 1000}, {0, 1061, 20, 1031}}},
      {"halving repeats once the new start is 30 s back again",
       {{64, 1030, 32, 1015}, {0, 1044, 32, 1015}, {0, 1045, 16, 1030}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateWindow window(1000);
    for (const auto& step : c.steps) {
      window.Add(step.bytes, step.now);
      EXPECT_EQ(window.Bytes(), step.expectBytes) << "at " << step.now;
      EXPECT_EQ(window.Start(), step.expectStart) << "at " << step.now;
    }
  }
}

TEST(RateWindow, RateDividesByWholeSecondsWithOneSecondAtLeast) {
  RateWindow window(1000);
  window.Add(600, 1000);
  EXPECT_DOUBLE_EQ(window.Rate(1000), 600.0);  // younger than a second: not infinite
  EXPECT_DOUBLE_EQ(window.Rate(1001), 600.0);
  EXPECT_DOUBLE_EQ(window.Rate(1004), 150.0);
  EXPECT_DOUBLE_EQ(window.Rate(999), 600.0);  // a clock that went back
  EXPECT_DOUBLE_EQ(RateWindow(1000).Rate(1000), 0.0);
}

TEST(RateWindow, CountSaturatesInsteadOfOverflowing) {
  RateWindow window(1000);
  window.Add(std::numeric_limits<int32_t>::max(), 1000);
  // A plain sum would overflow int32_t, which is undefined. The window is one second old here, so
  // no halving lowers the count.
  window.Add(std::numeric_limits<int32_t>::max(), 1001);
  EXPECT_EQ(window.Bytes(), std::numeric_limits<int32_t>::max());
}

TEST(RateWindow, NowIsSecondsSinceTheEpoch) {
  const int64_t before = std::time(nullptr);
  const int64_t now = RateWindow::Now();
  EXPECT_GE(now, before);
  // The clock may tick between the two reads, so one second more is accepted.
  EXPECT_LE(now, before + 1);
}

}  // namespace
}  // namespace network
