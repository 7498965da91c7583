#include <kavora/transport/SessionRegistry.h>

#include <kavora/transport/ServerSession.h>
#include <kavora/transport/WriteFlusher.h>
#include "support/MarkedLoop.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace kavora::transport {
namespace {

using kavora::test::MarkedLoop;

// The loop-only entry points of the connections' objects, each called off
// the thread that runs the loop while the loop runs.
TEST(SessionRegistryLoop, LoopOnlyCallsAbortOffTheLoop) {
#ifdef NDEBUG
  GTEST_SKIP() << "AssertOnLoop checks nothing in builds with NDEBUG";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(boost::asio::io_context&)> call;
  };
  const Case cases[] = {
      {"registry walk", [](boost::asio::io_context& io) { SessionRegistry(io).CurrentLoad(); }},
      {"registry join",
       [](boost::asio::io_context& io) { SessionRegistry(io).Join(std::make_shared<ServerSession>(io)); }},
      {"flusher batch", [](boost::asio::io_context& io) { boost::asio::use_service<WriteFlusher>(io).EncodeBatches(); }},
      {"session login", [](boost::asio::io_context& io) { std::make_shared<ServerSession>(io)->CompleteLogin(); }},
      {"outbox cipher", [](boost::asio::io_context& io) { std::make_shared<ServerSession>(io)->EnableEncryption(); }},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          MarkedLoop loop;
          c.call(loop.Io());
        },
        "runs off the thread of its loop")
        << c.name;
  }
}

// On the loop the same calls pass, as they do from a thread that drives the
// objects itself while no loop is marked.
TEST(SessionRegistryLoop, LoopOnlyCallsPassOnTheLoopAndBeforeAnyLoopRuns) {
  MarkedLoop loop;
  loop.OnLoop([&] {
    SessionRegistry registry(loop.Io());
    auto session = std::make_shared<ServerSession>(loop.Io());
    registry.Join(session);
    EXPECT_EQ(registry.CurrentLoad().connections, 1);
    session->EnableEncryption();
    registry.Clear();
  });
  boost::asio::io_context unmarked;
  SessionRegistry registry(unmarked);
  registry.Join(std::make_shared<ServerSession>(unmarked));
  EXPECT_EQ(registry.Size(), 1);
}

}  // namespace
}  // namespace kavora::transport
