// Clients that try to hold, lock out or flood the server, next to clients
// that must keep being served.
#include "support/ServerFixture.h"
#include <kavora/harness/ServerProcess.h>

#include <kavora/wire/CommandNumber.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/format.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <thread>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::client;
using namespace kavora::harness;

namespace e2e {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// The receive limits of 50 and 100 million bytes per second leave room for floods of 512 KiB
// messages, so a test sees the limit it is after and not a cut for traffic. Tests pass 0 where a
// limit must not apply: with perAddress 0 several connections come from one address, and with
// loginTimeout 0 the non-readers stay on without a login.
std::string HardeningConfig(uint16_t port, int loginTimeout, int perAddress) {
  return (boost::format(R"({"port": %d, "capacity": 100, "receive_limit_1": 50000000,
    "receive_limit_2": 100000000, "login_timeout_seconds": %d, "max_connections_per_address": %d})") %
          port % loginTimeout % perAddress)
      .str();
}

bool WaitForSockets(const kavora::harness::ServerProcess& server, int expected, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (server.SocketCount() == expected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return server.SocketCount() == expected;
}

// The fixed seed gives the same text on each run. The text is random so that compression gains
// little: 64 letters carry 6 bits per byte, so 512 KiB cannot pack much below 384 KiB and still
// fills the socket buffers.
std::string RandomText(std::size_t n) {
  std::mt19937 rng(7);
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, '\0');
  for (auto& ch : s) ch = alphabet[rng() % 64];
  return s;
}

// A connection that never reads, with a small receive window so that the
// server's writes to it soon stall.
std::unique_ptr<tcp::socket> NonReader(boost::asio::io_context& io, uint16_t port) {
  auto socket = std::make_unique<tcp::socket>(io);
  socket->open(tcp::v4());
  // Set between open and connect, since the window offered in the handshake follows from this
  // buffer size.
  socket->set_option(boost::asio::socket_base::receive_buffer_size(4096));
  socket->connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// True once more than `bytes` wait unread in the socket's receive buffer.
bool WaitUnread(const tcp::socket& socket, std::size_t bytes, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (socket.available() <= bytes) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Welcome: its header byte and the delimiter.
constexpr std::size_t WelcomeBytes = 2;

class ConnectionLimitsTest : public ServerFixture {
 protected:
  void SetUp() override {}
  void StartWith(int loginTimeout, int perAddress) {
    server_.Start([=](uint16_t port) { return HardeningConfig(port, loginTimeout, perAddress); });
  }
  bool Served(kavora::client::Client& client) {
    client.UserChangesRequest(client.User(), 0);
    try {
      client.Expect(number::UserChanges, ReplyTimeout);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

TEST_F(ConnectionLimitsTest, APeerThatClosedIsLetGoAtOnceWithItsWriteStillPending) {
  StartWith(0, 0);
  auto flooder = LoggedIn();
  const int baseline = server_.SocketCount();

  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> closers;
  for (int i = 0; i < 3; ++i) closers.push_back(NonReader(io, server_.Port()));
  ASSERT_TRUE(WaitForSockets(server_, baseline + 3, 5s));

  // Public messages reach every connection: more than the kernel buffers of
  // a small window hold, so each non-reader has a write pending.
  const std::string pad = RandomText(512 * 1024);
  for (int i = 0; i < 12; ++i) {
    flooder->JsonMessage("{\"pad\":\"" + pad + "\"}");
    flooder->Drain(50ms);
  }
  // Relayed bytes past the Welcome: a message to it is being written.
  for (const auto& socket : closers) ASSERT_TRUE(WaitUnread(*socket, WelcomeBytes, ReplyTimeout));
  for (auto& socket : closers) socket->shutdown(tcp::socket::shutdown_send);

  EXPECT_TRUE(WaitForSockets(server_, baseline, 5s)) << server_.SocketCount() << " sockets, "
                                                           << baseline << " before";
  EXPECT_TRUE(Served(*flooder));
}

TEST_F(ConnectionLimitsTest, AWriteThatMakesNoProgressEndsTheConnection) {
  StartWith(0, 0);
  auto flooder = LoggedIn();
  boost::asio::io_context io;
  auto stalled = NonReader(io, server_.Port());
  // Welcomed, so admitted: the flood is relayed to it too.
  ASSERT_TRUE(WaitUnread(*stalled, 0, ReplyTimeout));
  const std::string pad = RandomText(512 * 1024);
  for (int i = 0; i < 8; ++i) {
    flooder->JsonMessage("{\"pad\":\"" + pad + "\"}");
    flooder->Drain(50ms);
  }
  ASSERT_TRUE(server_.WaitForLog("ERROR: Write to 127.0.0.1 made no progress for 30 s; peer is not reading", 45s))
      << server_.LogText();
  EXPECT_TRUE(Served(*flooder));
}

TEST_F(ConnectionLimitsTest, OneAddressMayHoldOnlyItsShareAndIsRefusedLikeAFullServer) {
  StartWith(0, 3);
  auto member = LoggedIn();
  auto idle1 = Welcomed();
  auto idle2 = Welcomed();

  kavora::client::Client refused(SharedKey());
  refused.Connect("127.0.0.1", server_.Port());
  EXPECT_EQ(refused.Receive(ReplyTimeout)->header, number::ServerFull);
  EXPECT_THROW(refused.Receive(ReplyTimeout), kavora::client::ConnectionClosed);
  EXPECT_TRUE(server_.WaitForLog("INFO: Refused Session", 5s));

  // A place that comes free can be taken again, once the server has let
  // the connection go.
  const int sockets = server_.SocketCount();
  idle1->Close();
  ASSERT_TRUE(WaitForSockets(server_, sockets - 1, 5s))
      << server_.SocketCount() << " sockets, " << sockets << " before";
  auto again = Welcomed();
  EXPECT_TRUE(Served(*member));
}

TEST_F(ConnectionLimitsTest, AConnectionThatDoesNotLogInInTimeIsClosedWithOneLine) {
  StartWith(2, 0);
  auto member = LoggedIn();
  auto squatter = Welcomed();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(
      while (squatter->Receive(ReplyTimeout)) {}, kavora::client::ConnectionClosed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(server_.WaitForLog("INFO: Login deadline of 2 s passed: 127.0.0.1", 5s));
  const std::string log = server_.LogText();
  EXPECT_EQ(log.find("Login deadline", log.find("Login deadline") + 1), std::string::npos) << log;

  // Past the deadline a logged-in client stays.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(Served(*member));
}

TEST_F(ConnectionLimitsTest, APrivateMessageReachesEachNamedUserOnce) {
  StartWith(0, 0);
  auto alice = LoggedIn();
  auto bob = LoggedIn();
  std::string list;
  for (int i = 0; i < 5000; ++i) {
    if (i) list += ',';
    list += std::to_string(bob->User());
  }
  alice->JsonMessage("{\"private\":[" + list + "]}");
  EXPECT_EQ(WithHeader(Barrier(*bob, alice->User()), number::JsonRelay).size(), 1u);
  EXPECT_TRUE(WithHeader(Barrier(*alice, bob->User()), number::JsonRelay).empty());
}

TEST_F(ConnectionLimitsTest, RunningOutOfDescriptorsPausesAcceptingAndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime needs descriptors of its own to check a virtual
  // call; with none left it reports a fault that is not there and halts.
  GTEST_SKIP() << "runs in builds without the sanitizers";
#endif
  // The server inherits a low descriptor limit; this process takes its own back.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers the soft limit and keeps the hard one, which is what allows this process to raise its
  // own again after the launch.
  low.rlim_cur = 40;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  try {
    StartWith(0, 0);
  } catch (...) {
    // A failed start must not leave the test process itself with 40 descriptors for the tests that
    // follow.
    setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  auto member = LoggedIn();

  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> hogs;
  // Sixty connections cannot fit in 40 descriptors. The connects succeed all the same, since the
  // kernel completes the handshake for sockets still waiting to be accepted.
  for (int i = 0; i < 60; ++i) hogs.push_back(NonReader(io, server_.Port()));
  ASSERT_TRUE(server_.WaitForLog("; accepting again in 100 ms", 10s)) << server_.LogText();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(server_.Running());
  EXPECT_TRUE(Served(*member));

  // The backoff keeps the lines few: at most one per pause.
  const std::string log = server_.LogText();
  std::size_t pauses = 0;
  for (auto at = log.find("accepting again"); at != std::string::npos; at = log.find("accepting again", at + 1)) {
    ++pauses;
  }
  // Pauses that stayed at 100 ms could give some 30 lines in the 3 s above, so a count of ten or
  // fewer needs longer ones.
  EXPECT_LE(pauses, 10u);

  hogs.clear();
  // Time for the server to release the closed sockets and for a pause already running to end
  // before the late client connects.
  std::this_thread::sleep_for(2500ms);
  auto late = Welcomed();
  EXPECT_TRUE(server_.Running());
}

}  // namespace
}  // namespace e2e
