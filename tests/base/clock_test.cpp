/*
 * Checks that Clock reads the real clocks by default and that its sources can be replaced. Replace
 * acts on static state, so the test that uses it has to put the real sources back before it ends.
 */
#include <kavora/base/Clock.h>

#include <gtest/gtest.h>

#include <chrono>

namespace kavora::base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, WholeUnitsComeFromTheSteadyClock) {
  const auto count = [](auto unit, Clock::Steady::time_point t) {
    return std::chrono::duration_cast<decltype(unit)>(t.time_since_epoch()).count();
  };
  // The two readings before and after bracket the calls, so the test holds however long they take.
  const auto before = Clock::Steady::now();
  const int64_t seconds = Clock::SteadySeconds();
  const int64_t milliseconds = Clock::SteadyMilliseconds();
  const auto after = Clock::Steady::now();
  EXPECT_GE(seconds, count(1s, before));
  EXPECT_LE(seconds, count(1s, after));
  EXPECT_GE(milliseconds, count(1ms, before));
  EXPECT_LE(milliseconds, count(1ms, after));
}

// The replaced sources are what every read but TimerNow sees: a timer's
// deadline stays on the clock the timer waits on.
TEST(Clock, ReplacedSourcesReachEveryReadButTheTimers) {
  struct Fake {
    // The extra 1500 ms shows the rounding: whole seconds are cut to 3600001, while milliseconds
    // keep 3600001500.
    static Clock::Steady::time_point Steady() { return Clock::Steady::time_point(1000h + 1500ms); }
    static Clock::Wall::time_point Wall() { return Clock::Wall::time_point(500000h + 250ms); }
  };
  Clock::Replace(&Fake::Steady, &Fake::Wall);
  const auto timerBefore = Clock::Steady::now();
  EXPECT_EQ(Clock::SteadyNow(), Fake::Steady());
  EXPECT_EQ(Clock::SteadySeconds(), 3600 * 1000 + 1);
  EXPECT_EQ(Clock::SteadyMilliseconds(), int64_t{3600} * 1000 * 1000 + 1500);
  EXPECT_EQ(Clock::WallNow(), Fake::Wall());
  EXPECT_DOUBLE_EQ(Clock::WallSeconds(), 3600.0 * 500000 + 0.25);
  const auto timer = Clock::TimerNow();
  EXPECT_GE(timer, timerBefore);
  EXPECT_LE(timer, Clock::Steady::now());

  // Null for both brings back the real clocks; without this, later tests in the same process would
  // read the frozen time.
  Clock::Replace(nullptr, nullptr);
  const auto real = Clock::Steady::now();
  EXPECT_GE(Clock::SteadyNow(), real);
  EXPECT_NE(Clock::WallNow(), Fake::Wall());
}

}  // namespace
}  // namespace kavora::base
