#include <kavora/base/RateWindow.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <vector>

using namespace kavora::base;

namespace kavora::base {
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
  window.Add(std::numeric_limits<int32_t>::max(), 1001);
  EXPECT_EQ(window.Bytes(), std::numeric_limits<int32_t>::max());
}

TEST(RateWindow, ABatchJudgedAtOnceAgreesWithFrameByFrame) {
  // Whenever the window says a batch of frames (at most `most` bytes, sent
  // at or after `at`) adds plainly and stays below the limit, frame by frame
  // every frame is below the limit and the count is the plain sum: skipping
  // the per-frame judgement then changes nothing.
  std::mt19937 random(11);
  constexpr double Limit = 999999;
  int judgedAtOnce = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const int64_t start = 1000;
    RateWindow window(start);
    window.Add(static_cast<int32_t>(random() % 40'000'000), start + static_cast<int64_t>(random() % 40));
    const int64_t at = window.Start() + static_cast<int64_t>(random() % 40) - 2;
    std::vector<std::pair<int32_t, int64_t>> frames(1 + random() % 64);
    std::size_t most = 0;
    int64_t last = at;
    for (auto& [bytes, now] : frames) {
      bytes = static_cast<int32_t>(1 + random() % 3000);
      now = last + static_cast<int64_t>(random() % 3 == 0);
      last = now;
      most += static_cast<std::size_t>(bytes) + random() % 3;
    }
    if (!window.AddsPlainly(most, last) || !window.StaysBelow(most, at, Limit)) continue;
    ++judgedAtOnce;
    RateWindow each = window;
    int64_t sum = window.Bytes();
    for (const auto& [bytes, now] : frames) {
      ASSERT_LT(each.Rate(now), Limit) << "trial " << trial;
      each.Add(bytes, now);
      sum += bytes;
    }
    ASSERT_EQ(each.Bytes(), sum);
    ASSERT_EQ(each.Start(), window.Start());
  }
  // Both outcomes occur, so the comparison above ran.
  EXPECT_GT(judgedAtOnce, 100);
  EXPECT_LT(judgedAtOnce, 20000);
}

}  // namespace
}  // namespace kavora::base
