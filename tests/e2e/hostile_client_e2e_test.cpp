#include <kavora/client/ChangeRecord.h>
#include <kavora/client/Client.h>
#include <kavora/client/ProfileRecord.h>
#include <kavora/crypto/Encrypter.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/base/LineBudget.h>
#include "support/ServerFixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/format.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::base;
using namespace kavora::client;

namespace e2e {
namespace {

using namespace std::chrono_literals;

using HostileClientTest = ServerFixture;

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The sum of the counts in the "Suppressed N more lines" lines.
std::size_t SuppressedIn(const std::string& log) {
  const std::string marker = "ERROR: Suppressed ";
  std::size_t n = 0;
  for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    n += std::strtoul(log.c_str() + at + marker.size(), nullptr, 10);
  }
  return n;
}

// The most lines one connection may write in `seconds`: its burst (the
// fixture's capacity is well below the least burst) and the rate after.
std::size_t Share(std::chrono::seconds seconds) {
  return kavora::base::LineBudget::MinBurstLines +
         kavora::base::LineBudget::LinesPerSecond * static_cast<std::size_t>(seconds.count() + 2);
}

TEST_F(HostileClientTest, AFloodOfEmptyFramesWritesAtMostTheBudgetOfLines) {
  constexpr std::size_t Frames = 20000;
  auto flooder = Welcomed();
  const auto sent = std::chrono::steady_clock::now();
  flooder->SendRaw(std::string(Frames, '\x7e'));
  // Still served, in the order sent.
  flooder->Login("key", 2, 0);
  flooder->Expect(number::NoAccount, ReplyTimeout);
  flooder->Close();
  ASSERT_TRUE(server_.WaitForLog("ERROR: Suppressed ", ReplyTimeout));

  const std::string log = server_.LogText();
  const std::size_t written = CountOf(log, "ERROR: Too short data\n");
  // The Login's lines share the connection's budget with the errors.
  const std::size_t login = CountOf(log, "INFO: Receive: 0x00000008") + CountOf(log, "INFO: UDP destination is");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent);
  EXPECT_LE(written + login,
            Share(seconds));
  // Nothing goes unaccounted for: every frame and the Login's two lines are
  // a line or counted in one.
  EXPECT_EQ(written + login + SuppressedIn(log), Frames + 2);
}

TEST_F(HostileClientTest, RepeatedLegalCommandsWriteAtMostTheConnectionsShareOfInfoLines) {
  constexpr std::size_t Requests = 5000;
  auto player = LoggedIn();
  auto flooder = LoggedIn();
  const std::size_t before = server_.LogLines().size();
  const auto sent = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < Requests; ++i) flooder->StageRequest();
  Barrier(*flooder, flooder->User());
  // A well-behaved player meanwhile loses no line.
  player->JsonMessage("{\"text\":\"hello\"}");
  EXPECT_TRUE(server_.WaitForLog("INFO: Receive JSON: {\"text\":\"hello\"}\n", ReplyTimeout));
  // What the flooder's share held back is counted when it goes: a count may
  // also have come at a later second during the flood, so the last one is
  // waited for by the total it completes.
  flooder->Close();
  std::string log;
  std::size_t written = 0;
  std::size_t barrier = 0;
  const auto deadline = std::chrono::steady_clock::now() + ReplyTimeout;
  do {
    const std::vector<std::string> lines = server_.LogLines();
    log.clear();
    for (std::size_t i = before; i < lines.size(); ++i) log += lines[i] + "\n";
    written = CountOf(log, "INFO: Receive: 0x00000002 0byte from 127.0.0.1\n");
    barrier = CountOf(log, "INFO: Receive: 0x0000000c 8byte from 127.0.0.1\n");
    if (written + barrier + SuppressedIn(log) == Requests + 1) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_NE(log.find("ERROR: Suppressed "), std::string::npos);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent);
  EXPECT_LE(written + barrier, Share(seconds));
  // Every request and the barrier's one is a line or counted in one.
  EXPECT_EQ(written + barrier + SuppressedIn(log), Requests + 1) << log;
}

TEST_F(HostileClientTest, ClientTextCannotStartALogLineOfItsOwn) {
  auto client = LoggedIn();
  const std::string forged = "2026-01-01T00:00:00>  ERROR: forged";
  client->JsonMessage("{\"a\":1,\r\n\t\"" + forged + "\":2}");
  client->Expect(number::JsonRelay, ReplyTimeout);
  ASSERT_TRUE(server_.WaitForLog("INFO: Receive JSON: ", ReplyTimeout));

  const std::string log = server_.LogText();
  EXPECT_NE(log.find("INFO: Receive JSON: {\"a\":1,\\r\\n\\t\"" + forged + "\":2}\n"), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find(">  "), 19u) << "a line without its own time stamp: " << line;
  }
}

TEST_F(HostileClientTest, AnOversizedRegisterIsRefusedBeforeAnythingIsStored) {
  auto attacker = Welcomed();
  const std::size_t size = Encrypter::MaxPeerKeyDerBytes + 1;
  attacker->Register(std::string(size, 'g'));
  // Answered in order: NoAccount comes, no LoginAccepted before it.
  attacker->Login("key", 2, 0);
  EXPECT_EQ(attacker->ExpectOneOf({number::LoginAccepted, number::NoAccount}, ReplyTimeout).header,
            number::NoAccount);
  EXPECT_TRUE(server_.WaitForLog((boost::format("ERROR: Register: public key of %d bytes is longer than the "
                                                "largest accepted (%d bytes)") %
                                  size % Encrypter::MaxPeerKeyDerBytes)
                                     .str(),
                                 ReplyTimeout));
  // No user was made for it: the next one is the run's first.
  auto client = LoggedIn();
  EXPECT_EQ(client->User(), 1u);
}

class FullUserTableTest : public ServerFixture {
 protected:
  void SetUp() override {
    server_.Start([](uint16_t port) {
      std::string config = TestConfig(port);
      config.insert(config.rfind('}'), ",\n  \"max_users\": 2\n");
      return config;
    });
  }
};

TEST_F(FullUserTableTest, ANewUserEvictsTheLongestLoggedOutOneOrIsRefused) {
  auto first = LoggedIn();
  auto second = LoggedIn();
  ASSERT_EQ(first->User(), 1u);
  first->Close();
  ASSERT_TRUE(server_.WaitForLog("INFO: Logout User: 1\n", ReplyTimeout));

  auto third = LoggedIn();  // user 1 makes room
  EXPECT_EQ(third->User(), 3u);
  third->UserChangesRequest(1, 0);
  third->UserChangesRequest(2, 0);
  // The evicted user has nothing left to tell; the other answers.
  EXPECT_EQ(kavora::client::ChangeRecord::Parse(third->Expect(number::UserChanges, ReplyTimeout).body).userId, 2u);

  // Both users online: the next Register is refused and its connection closed.
  auto refused = Welcomed();
  refused->Register();
  bool closed = false;
  for (int i = 0; i < 3 && !closed; ++i) {
    try {
      EXPECT_EQ(refused->Receive(ReplyTimeout), std::nullopt) << "an answer to a refused Register";
    } catch (const kavora::client::ConnectionClosed&) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server_.WaitForLog("ERROR: Register from 127.0.0.1 refused: the user table holds its maximum of 2 users",
                                 ReplyTimeout));
  // The others lose nothing.
  Barrier(*second, 3);
  Barrier(*third, 2);
}

const std::string WelcomeFrame = std::string("\x0a\x7e", 2);
const std::string ServerFullFrame = std::string("\x0f\x7e", 2);

// The port and the members given; receive limits high enough for a login
// burst unless they are among them.
class HostileSettingsTest : public ServerFixture {
 protected:
  void SetUp() override {}
  void StartWith(const std::string& members) {
    const std::string limits = members.find("receive_limit") == std::string::npos
                                   ? R"("receive_limit_1": 1000000, "receive_limit_2": 2000000, )"
                                   : "";
    server_.Start([=](uint16_t port) {
      return "{\"port\": " + std::to_string(port) + ", " + limits + members + "}\n";
    });
  }
  // Connects from `local` and returns the server's first frame (its header
  // byte and the delimiter), empty when it closed without one.
  std::string FirstFrameFrom(const std::string& local) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::make_address(local), 0});
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_.Port()});
    std::string frame(2, '\0');
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::buffer(frame), error);
    return error ? std::string() : frame;
  }
  // Connects again and again until the server welcomes the address.
  bool WelcomedWithin(const std::string& local, std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      if (FirstFrameFrom(local) == WelcomeFrame) return true;
    }
    return false;
  }
  bool ClosedByServer(kavora::client::Client& client) {
    try {
      while (client.Receive(ReplyTimeout)) {
      }
    } catch (const kavora::client::ConnectionClosed&) {
      return true;
    }
    return false;
  }
};


// A slot is held only by a connection that completes its login and then
// keeps sending: an empty Register, or a key without the stage, is let go at
// the login deadline, and a silent player at the idle time.
TEST_F(HostileSettingsTest, HalfLoginsAndSilentPlayersHoldNoSlot) {
  StartWith(R"("login_timeout_seconds": 2, "idle_timeout_seconds": 2)");
  auto listener = LoggedIn();
  // The listener sends only a command the server ignores, now and then.
  std::atomic<bool> listening{true};
  std::thread keepAlive([&] {
    while (listening) {
      listener->Send(0, "");
      std::this_thread::sleep_for(200ms);
    }
  });
  auto emptyRegister = Welcomed();
  emptyRegister->Register("");
  auto keyOnly = Welcomed();
  keyOnly->Register();
  keyOnly->Expect(kavora::wire::number::LoginAccepted, ReplyTimeout);
  auto silent = LoggedIn();

  EXPECT_TRUE(ClosedByServer(*emptyRegister));
  EXPECT_TRUE(ClosedByServer(*keyOnly));
  EXPECT_TRUE(ClosedByServer(*silent));
  listening = false;
  keepAlive.join();
  const std::string log = server_.LogText();
  EXPECT_EQ(CountOf(log, "INFO: Login deadline of 2 s passed: 127.0.0.1\n"), 2u) << log;
  EXPECT_EQ(CountOf(log, "INFO: Idle for 2 s, closing: 127.0.0.1\n"), 1u) << log;
  // Still served: the barrier fails the test when no answer comes.
  Barrier(*listener, listener->User());
}

// Refused again and again within the window, an address is refused for a
// while with one line for the ban; other addresses still get in.
TEST_F(HostileSettingsTest, RepeatedRefusalsEarnOneBan) {
  StartWith(R"("max_connections_per_address": 1, "autoban_count": 3, "autoban_window_seconds": 60,
              "autoban_seconds": 2)");
  auto holder = Welcomed();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(FirstFrameFrom("127.0.0.1"), ServerFullFrame) << i;
  EXPECT_EQ(FirstFrameFrom("127.0.0.2"), WelcomeFrame);
  ASSERT_TRUE(server_.WaitForLog("INFO: Autoban of 127.0.0.1 for 2 s: refused or banished 3 times within 60 s",
                                 ReplyTimeout));
  const std::string log = server_.LogText();
  EXPECT_EQ(CountOf(log, "INFO: Refused Session\n"), 3u) << log;
  EXPECT_EQ(CountOf(log, "Autoban of"), 1u) << log;

  // The ban ends by itself: with the holder gone the address gets in again.
  holder->Close();
  EXPECT_TRUE(WelcomedWithin("127.0.0.1", ReplyTimeout));
}

// A full server is nobody's misuse: a player retrying at it is not banned
// and gets in as soon as a place frees.
TEST_F(HostileSettingsTest, RetriesAtAFullServerEarnNoBan) {
  StartWith(R"("capacity": 1, "autoban_count": 3, "autoban_window_seconds": 60)");
  auto holder = Welcomed();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(FirstFrameFrom("127.0.0.1"), ServerFullFrame) << i;
  holder->Close();
  EXPECT_TRUE(WelcomedWithin("127.0.0.1", ReplyTimeout));
  EXPECT_EQ(CountOf(server_.LogText(), "Autoban of"), 0u);
}

TEST_F(HostileSettingsTest, RepeatedBanishmentsEarnABan) {
  StartWith(R"("receive_limit_1": 50, "receive_limit_2": 100, "autoban_count": 2)");
  for (int i = 0; i < 2; ++i) {
    auto flooder = Welcomed();
    flooder->Send(0, std::string(400, 'x'));
    EXPECT_TRUE(ClosedByServer(*flooder));
  }
  ASSERT_TRUE(server_.WaitForLog("INFO: Autoban of 127.0.0.1 for 300 s", ReplyTimeout));
  EXPECT_EQ(FirstFrameFrom("127.0.0.1"), ServerFullFrame);
  EXPECT_EQ(FirstFrameFrom("127.0.0.3"), WelcomeFrame);
}

// A compressed frame counts with the size the command has unpacked: a text
// that packs into a few hundred bytes cannot be relayed at a rate its
// sender could not send plainly.
TEST_F(HostileSettingsTest, ACompressedFrameCountsAtItsPlainSize) {
  StartWith(R"("receive_limit_1": 10240, "receive_limit_2": 20480)");
  auto sender = LoggedIn();
  auto watcher = LoggedIn();
  // Within the limits, packed or not, a message goes through.
  sender->JsonMessage("{\"pad\":\"" + std::string(3000, 'a') + "\"}");
  EXPECT_EQ(WithHeader(Barrier(*watcher, 1), kavora::wire::number::JsonRelay).size(), 1u);

  sender->JsonMessage("{\"pad\":\"" + std::string(60000, 'a') + "\"}");
  EXPECT_TRUE(ClosedByServer(*sender));
  EXPECT_TRUE(server_.WaitForLog("INFO: Banished session: 1", ReplyTimeout));
  EXPECT_TRUE(WithHeader(Barrier(*watcher, 2), kavora::wire::number::JsonRelay).empty());
}

// Registers whose key cannot be loaded make no users, and a connection
// without a user gets no user list: the table stays empty and nothing is
// sent back for the flood.
TEST_F(HostileClientTest, GarbageRegistersMakeNoUsersAndGetNoList) {
  auto attacker = Welcomed();
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += std::string("\x04\x30\x7e", 3);
  for (int i = 0; i < 100; ++i) flood += std::string("\x11\x7e", 2);
  attacker->SendRaw(flood);
  EXPECT_TRUE(Barrier(*attacker, 0).empty());
  auto player = LoggedIn();
  EXPECT_EQ(player->User(), 1u);
  player->ProfileUpdate(kavora::client::ProfileRecord());
  const auto listed = WithHeader(Barrier(*player, 1), kavora::wire::number::UserRevision);
  EXPECT_EQ(listed.size(), 1u);
}

}  // namespace
}  // namespace e2e
