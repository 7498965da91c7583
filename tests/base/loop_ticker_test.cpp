#include <kavora/base/LoopTicker.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace {

using kavora::base::LoopTicker;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto Period = 40ms;

TEST(LoopTicker, TicksAPeriodAfterItIsMadeAndEachTickUntilItGoes) {
  boost::asio::io_context io;
  std::vector<Steady::time_point> ran;
  std::vector<Steady::time_point> due;
  std::optional<LoopTicker> ticker;
  const auto made = Steady::now();
  ticker.emplace(io, Period, [&] {
    ran.push_back(Steady::now());
    due.push_back(ticker->Due());
    if (ran.size() == 3) boost::asio::post(io, [&] { ticker.reset(); });
  });
  // Once the ticker has gone the loop has no work left and returns.
  io.run_for(30s);
  ASSERT_TRUE(io.stopped());
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_GE(due[0], made + Period);
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_LE(due[i], ran[i]) << "tick " << i;
    // The next period is counted from when a tick ran, not from when it was due.
    if (i > 0) {
      EXPECT_GE(due[i], ran[i - 1] + Period) << "tick " << i;
    }
  }
}

TEST(LoopTicker, GoneBeforeItsFirstTickNeverTicks) {
  boost::asio::io_context io;
  int ticks = 0;
  std::optional<LoopTicker> ticker(std::in_place, io, Period, [&] { ++ticks; });
  ticker.reset();
  io.run_for(30s);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(ticks, 0);
}

}  // namespace
