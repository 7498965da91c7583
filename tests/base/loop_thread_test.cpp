#include <kavora/base/LoopThread.h>
#include "support/MarkedLoop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace kavora::base {
namespace {

using kavora::test::MarkedLoop;

class LoopThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef NDEBUG
    GTEST_SKIP() << "AssertOnLoop checks nothing in builds with NDEBUG";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(LoopThreadTest, PassesOnTheLoopAndOnAnyThreadWhileNoLoopIsMarked) {
  boost::asio::io_context unmarked;
  AssertOnLoop(unmarked);
  std::thread([&] { AssertOnLoop(unmarked); }).join();

  MarkedLoop loop;
  loop.OnLoop([&] { AssertOnLoop(loop.Io()); });
  // A loop of its own, stepped by the test thread, is not marked by another.
  boost::asio::io_context stepped;
  boost::asio::post(stepped, [&] { AssertOnLoop(stepped); });
  stepped.run();
}

TEST_F(LoopThreadTest, AbortsOffTheMarkedThread) {
  EXPECT_DEATH(
      {
        MarkedLoop loop;
        AssertOnLoop(loop.Io());
      },
      "runs off the thread of its loop");
}

// Two servers in one process: on one's loop, the other's code is off its loop.
TEST_F(LoopThreadTest, EachLoopHasAMarkOfItsOwn) {
  EXPECT_DEATH(
      {
        MarkedLoop first;
        MarkedLoop second;
        first.OnLoop([&] { AssertOnLoop(first.Io()); });
        second.OnLoop([&] { AssertOnLoop(first.Io()); });
      },
      "runs off the thread of its loop");
}

TEST_F(LoopThreadTest, AThreadPassesAgainOnceTheMarkIsGone) {
  boost::asio::io_context io;
  { const LoopThread::Mark mark(io); }
  std::thread([&] { AssertOnLoop(io); }).join();
}

}  // namespace
}  // namespace kavora::base
