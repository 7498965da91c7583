#include <kavora/listener/OperatorActions.h>
#include "support/HandlerRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using kavora::listener::OperatorActions;

namespace {

using namespace std::chrono_literals;

class OperatorActionsTest : public ::testing::Test {
 protected:
  HandlerRig rig;
  int stops = 0;
  OperatorActions operators{rig.Connections().IoContext(), rig.Connections().Registry(), [this] { ++stops; }};
};

TEST_F(OperatorActionsTest, KickAndCloseMatchingEndOnlyTheConnectionsNamedWithALineEach) {
  RigPeer& first = rig.LoggedIn();
  RigPeer& second = rig.Connect();
  RigPeer& third = rig.Connect();
  ASSERT_EQ(operators.Sessions().size(), 3u);
  EXPECT_EQ(operators.Sessions()[0].userId, 1u);
  EXPECT_EQ(operators.Sessions()[1].connectionId, 2u);
  EXPECT_EQ(operators.Sessions()[2].address, "127.0.0.1");

  const std::size_t mark = rig.Log().Size();
  bool kicked = false;
  bool unknown = true;
  rig.OnLoop([&] {
    kicked = operators.Kick(1, "tester");
    unknown = operators.Kick(99, "tester");
  });
  rig.Settle();
  EXPECT_TRUE(kicked);
  EXPECT_FALSE(unknown);
  EXPECT_TRUE(first.SawEnd());
  EXPECT_FALSE(second.SawEnd());
  // The kicked user is logged out as for any closed connection.
  EXPECT_EQ(rig.LinesSince(mark), (std::vector<std::string>{"INFO: Kicked session 1 (user 1, 127.0.0.1) at the request of tester",
                                                           "INFO: Logout User: 1", "INFO: Receive: 0x00000001 4byte"}));
  // A closed connection is no longer listed, nor kicked again.
  rig.OnLoop([&] { kicked = operators.Kick(1, "tester"); });
  EXPECT_FALSE(kicked);
  ASSERT_EQ(operators.Sessions().size(), 2u);

  const std::size_t later = rig.Log().Size();
  int closed = -1;
  rig.OnLoop([&] { closed = operators.CloseMatching("10.*", "tester"); });
  EXPECT_EQ(closed, 0);
  rig.OnLoop([&] { closed = operators.CloseMatching("127.0.0.*", "ban of tester"); });
  rig.Settle();
  EXPECT_EQ(closed, 2);
  EXPECT_TRUE(second.SawEnd());
  EXPECT_TRUE(third.SawEnd());
  EXPECT_EQ(rig.LinesSince(later),
            (std::vector<std::string>{"INFO: Banned session 2 (user 0, 127.0.0.1) closed at the request of ban of tester",
                                      "INFO: Receive: 0x00000001 0byte",
                                      "INFO: Banned session 3 (user 0, 127.0.0.1) closed at the request of ban of tester",
                                      "INFO: Receive: 0x00000001 0byte"}));
  EXPECT_TRUE(operators.Sessions().empty());
  EXPECT_EQ(stops, 0);
}

TEST_F(OperatorActionsTest, ADrainStopsOnceNoConnectionIsLeft) {
  RigPeer& peer = rig.Connect();
  EXPECT_FALSE(operators.Draining());
  rig.OnLoop([&] { operators.Drain(60s); });
  EXPECT_TRUE(operators.Draining());
  // Told of a close while a connection is still open, it stops nothing.
  rig.OnLoop([&] { operators.ConnectionClosed(); });
  EXPECT_EQ(stops, 0);

  const std::size_t mark = rig.Log().Size();
  rig.Close(peer);
  rig.OnLoop([&] { operators.ConnectionClosed(); });
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(operators.Drained());
  EXPECT_EQ(rig.LinesSince(mark), (std::vector<std::string>{"INFO: Receive: 0x00000001 0byte", "INFO: Drained: no connection left"}));
  // Later closes and beats stop nothing more.
  rig.OnLoop([&] { operators.ConnectionClosed(); });
  EXPECT_EQ(stops, 1);
}

TEST_F(OperatorActionsTest, ADrainWhoseTimeIsUpStopsWithConnectionsOpen) {
  rig.Connect();
  rig.Connect();
  rig.OnLoop([&] { operators.Drain(60s); });
  // A second drain keeps the earlier end.
  rig.OnLoop([&] { operators.Drain(0s); });
  rig.OnLoop([&] { operators.Drain(60s); });
  const std::size_t mark = rig.Log().Size();
  ASSERT_TRUE(rig.RunUntil([&] { return stops > 0; }));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(operators.Drained());
  EXPECT_EQ(rig.LinesSince(mark), std::vector<std::string>{"INFO: Drain time is up with 2 connections open"});
}

}  // namespace
