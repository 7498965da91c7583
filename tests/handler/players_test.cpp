#include <kavora/handler/Players.h>
#include <kavora/transport/ServerSession.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <new>

namespace {

using kavora::handler::Player;
using kavora::handler::Players;
using kavora::transport::ServerSession;

// A record belongs to its connection, not to the address it lives at: a new
// connection built where an ended one was (which make_shared rules out while
// the record lasts, and this test forces) starts with a record of its own.
TEST(Players, ARecordIsTheConnectionsOwnNotItsAddress) {
  boost::asio::io_context io;
  alignas(ServerSession) unsigned char storage[sizeof(ServerSession)];
  const auto place = [&] {
    return std::shared_ptr<ServerSession>(new (storage) ServerSession(io),
                                          [](ServerSession* session) { session->~ServerSession(); });
  };
  Players players;

  auto first = place();
  EXPECT_EQ(players.Find(*first), nullptr);
  players.Of(*first)->udpPort = 7;
  ASSERT_NE(players.Find(*first), nullptr);
  EXPECT_EQ(players.Find(*first)->udpPort, 7);
  first.reset();

  auto second = place();
  EXPECT_EQ(players.Find(*second), nullptr);
  Player* fresh = players.Of(*second);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->udpPort, 0);
  fresh->udpPort = 9;
  EXPECT_EQ(players.Of(*second)->udpPort, 9);
  EXPECT_EQ(players.Size(), 1u);

  players.Drop(*second);
  EXPECT_EQ(players.Find(*second), nullptr);
  EXPECT_EQ(players.Size(), 0u);
  second->End("ended for the test");
  EXPECT_EQ(players.Of(*second), nullptr);
}

}  // namespace
