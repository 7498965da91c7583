#include <kavora/transport/SessionRegistry.h>

#include <kavora/base/Metrics.h>

#include <kavora/transport/ServerSession.h>
#include <kavora/transport/WriteFlusher.h>
#include "support/LoopbackSessionTest.h"
#include "support/MarkedLoop.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace kavora::transport {
namespace {

using kavora::test::MarkedLoop;
using wire::Command;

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

// A registry over one loopback session.
class RegistryLoopbackTest : public fixture::LoopbackSessionTest {};

// A broadcast that reaches nobody waits for no batch: logged while nobody
// is connected, or to the others while only its sender is, it records no
// relay delay, however late the next batch ends.
TEST_F(RegistryLoopbackTest, ABroadcastWithNoReceiverRecordsNoRelayDelay) {
  SessionRegistry registry(io_);
  const auto delays = [] { return base::Metrics::Instance().relayDelays.Count(); };
  const uint64_t before = delays();
  OnLoop([&] { registry.SendToAll(Command(13, "nobody")); });
  session_->SetUserId(5);
  registry.Join(session_);
  OnLoop([&] { registry.SendToOthers(Command(6, "only its sender"), *session_); });
  RunBriefly();
  EXPECT_EQ(delays(), before);
  OnLoop([&] { registry.SendToAll(Command(13, "one receiver")); });
  EXPECT_EQ(PeerRead().body, "one receiver");
  ASSERT_TRUE(RunUntil([&] { return delays() == before + 1; }));
  RunBriefly();
  EXPECT_EQ(delays(), before + 1);
}

}  // namespace
}  // namespace kavora::transport
