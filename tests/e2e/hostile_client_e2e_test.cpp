#include "client/ChangeRecord.h"
#include "client/Client.h"
#include "crypto/Encrypter.h"
#include "network/CommandNumber.h"
#include "network/LineBudget.h"
#include "support/ServerFixture.h"

#include <boost/format.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace e2e {
namespace {

namespace number = network::number;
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
            network::LineBudget::MaxLinesPerSecond * static_cast<std::size_t>(seconds.count() + 2));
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
  Barrier(*flooder, flooder->GetUserId());
  // A well-behaved player meanwhile loses no line.
  player->JsonMessage("{\"text\":\"hello\"}");
  EXPECT_TRUE(server_.WaitForLog("INFO: Receive JSON: {\"text\":\"hello\"}\n", ReplyTimeout));
  // What the flooder's share held back is counted when it goes.
  flooder->Close();
  ASSERT_TRUE(server_.WaitForLog("ERROR: Suppressed ", ReplyTimeout));

  const std::vector<std::string> lines = server_.LogLines();
  std::string log;
  for (std::size_t i = before; i < lines.size(); ++i) log += lines[i] + "\n";
  const std::size_t written = CountOf(log, "INFO: Receive: 0x00000002 0byte from 127.0.0.1\n");
  const std::size_t barrier = CountOf(log, "INFO: Receive: 0x0000000c 8byte from 127.0.0.1\n");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent);
  EXPECT_LE(written + barrier, network::LineBudget::MaxLinesPerSecond * static_cast<std::size_t>(seconds.count() + 2));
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
  EXPECT_EQ(client->GetUserId(), 1u);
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
  ASSERT_EQ(first->GetUserId(), 1u);
  first->Close();
  ASSERT_TRUE(server_.WaitForLog("INFO: Logout User: 1\n", ReplyTimeout));

  auto third = LoggedIn();  // user 1 makes room
  EXPECT_EQ(third->GetUserId(), 3u);
  third->UserChangesRequest(1, 0);
  third->UserChangesRequest(2, 0);
  // The evicted user has nothing left to tell; the other answers.
  EXPECT_EQ(kvclient::ChangeRecord::Parse(third->Expect(number::UserChanges, ReplyTimeout).body).userId, 2u);

  // Both users online: the next Register is refused and its connection closed.
  auto refused = Welcomed();
  refused->Register();
  bool closed = false;
  for (int i = 0; i < 3 && !closed; ++i) {
    try {
      EXPECT_EQ(refused->Receive(ReplyTimeout), std::nullopt) << "an answer to a refused Register";
    } catch (const kvclient::ConnectionClosed&) {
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

}  // namespace
}  // namespace e2e
