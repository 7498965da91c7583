/*
 * Runs a real server and drives it over TCP and UDP through the client library, checking both the
 * answers and what other connections receive. The fixture starts a fresh server for each test, so
 * user ids count from 1 and revisions can be compared with fixed numbers: a login leaves a user at
 * revision 4, and each profile field that really changes adds one. Where a test expects silence it
 * calls Barrier, which returns what reached a connection before the answer to a request of its
 * own. The sender's Barrier has to come before those of the connections that should have received
 * nothing.
 */
#include <kavora/client/ChangeRecord.h>
#include <kavora/client/Client.h>
#include <kavora/wire/CommandNumber.h>
#include "support/ServerFixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>
#include <poll.h>

#include <array>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::client;
using namespace kavora::harness;

namespace e2e {
namespace {

using namespace std::chrono_literals;

using ProtocolTest = ServerFixture;

TEST_F(ProtocolTest, LoginSequenceReachesAnEncryptedSession) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The socket is bound before the login, so test
  // packets queue in it even if they arrive before the loop below reads them.
  boost::asio::ip::udp::socket udp(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const uint16_t udpPort = udp.local_endpoint().port();

  kavora::client::Client client(SharedKey());
  client.Connect("127.0.0.1", server_.Port());
  kavora::client::LoginOptions options;
  options.udpPort = udpPort;
  options.timeout = ReplyTimeout;
  const uint32_t id = client.LoginSequence(options);

  EXPECT_EQ(id, 1u);
  EXPECT_EQ(client.Stage(), TestStage);
  EXPECT_TRUE(client.IsEncrypting());

  for (int i = 0; i < 5; ++i) {
    // A plain receive would block for ever on a lost packet, so poll limits the wait to 10 seconds
    // for each one.
    pollfd fd{udp.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 10000), 1) << "test packet " << i + 1 << " did not arrive";
    std::array<char, 64> packet;
    std::size_t n = udp.receive(boost::asio::buffer(packet));
    EXPECT_EQ(std::string(packet.data(), n), "KVR UDP Test Packet");
  }

  // The request goes out enciphered; the answer can only come if the server deciphered it.
  client.UserChangesRequest(id, 0);
  kavora::client::Received answer = client.Expect(number::UserChanges, ReplyTimeout);
  EXPECT_TRUE(answer.encrypted);
  ChangeRecord record = ChangeRecord::Parse(answer.body);
  EXPECT_EQ(record.userId, id);
  // The login alone brings a user to revision 4; the numbers in the other tests build on this.
  EXPECT_EQ(record.revision, 4u);
  EXPECT_EQ(record.online, 1);
  EXPECT_EQ(record.name, "???");
  EXPECT_EQ(record.address, "127.0.0.1");
  EXPECT_EQ(record.udpPort, udpPort);
  // Neither field has been set, so even a request from revision 0 gets a record without them.
  EXPECT_FALSE(record.trip || record.text);

  EXPECT_TRUE(server_.WaitForLog("UDP destination is 127.0.0.1:" + std::to_string(udpPort), 5s));
}

TEST_F(ProtocolTest, ProfilesStayInStepBetweenTwoClients) {
  auto alice = LoggedIn();
  auto bob = LoggedIn();
  ASSERT_EQ(alice->User(), 1u);
  ASSERT_EQ(bob->User(), 2u);

  // Three fields change at once, which takes alice from revision 4 to 7.
  alice->ProfileUpdate(ProfileRecord().Name("alice").Text("hello").Trip("secret"));
  // The sender learns every user's revision, in id order; the others learn the sender's.
  auto first = UserRevisionMsg::Parse(alice->Expect(number::UserRevision, ReplyTimeout).body);
  auto second = UserRevisionMsg::Parse(alice->Expect(number::UserRevision, ReplyTimeout).body);
  EXPECT_EQ(first.userId, 1u);
  EXPECT_EQ(first.revision, 7u);
  EXPECT_EQ(second.userId, 2u);
  EXPECT_EQ(second.revision, 4u);
  auto told = UserRevisionMsg::Parse(bob->Expect(number::UserRevision, ReplyTimeout).body);
  EXPECT_EQ(told.userId, 1u);
  EXPECT_EQ(told.revision, 7u);

  // Asking for what came after revision 4 leaves the three profile fields, which took revisions 5
  // to 7.
  bob->UserChangesRequest(1, 4);
  ChangeRecord changes = ChangeRecord::Parse(bob->Expect(number::UserChanges, ReplyTimeout).body);
  EXPECT_EQ(changes.revision, 7u);
  EXPECT_EQ(changes.name, "alice");
  EXPECT_EQ(changes.text, "hello");
  // The trip is not passed on as typed: bob gets 20 bytes where alice sent the 6 of "secret".
  ASSERT_TRUE(changes.trip);
  EXPECT_EQ(changes.trip->size(), 20u);
  EXPECT_NE(*changes.trip, "secret");
  EXPECT_FALSE(changes.online || changes.address || changes.udpPort) << "entries at or below revision 4";

  // An unchanged field tells nobody; a changed one tells everybody, the sender included.
  alice->ProfileFieldUpdate(ProfileRecord::KeyName, "alice");
  alice->ProfileFieldUpdate(ProfileRecord::KeyText, "bye");
  // alice must come first: the answer to her Barrier shows that both updates have been handled, so
  // bob's request cannot overtake them. One message with revision 8, not two ending at 9, proves
  // that the repeated name took no revision.
  for (auto* client : {alice.get(), bob.get()}) {
    auto revisions = WithHeader(Barrier(*client, 1), number::UserRevision);
    ASSERT_EQ(revisions.size(), 1u);
    auto only = UserRevisionMsg::Parse(revisions[0].body);
    EXPECT_EQ(only.userId, 1u);
    EXPECT_EQ(only.revision, 8u);
  }
}

TEST_F(ProtocolTest, StateGoesToEveryoneButTheSender) {
  auto alice = LoggedIn();
  auto bob = LoggedIn();
  auto guest = Welcomed();

  // Five different values make a swap of two fields show up, and 0x7E7D needs two bytes, so a
  // value cut to one byte would show as well.
  alice->StateUpdate(1, 2, 0x7E7D, 4, 5);
  for (auto* client : {bob.get(), guest.get()}) {
    auto state = UserStateMsg::Parse(client->Expect(number::UserState, ReplyTimeout).body);
    EXPECT_EQ(state.userId, 1u);
    EXPECT_EQ(state.a, 1);
    EXPECT_EQ(state.b, 2);
    EXPECT_EQ(state.c, 0x7E7D);
    EXPECT_EQ(state.d, 4);
    EXPECT_EQ(state.e, 5);
  }
  // A copy sent back to alice would have arrived before the answer to her Barrier and so be in
  // this list.
  EXPECT_TRUE(WithHeader(Barrier(*alice, 1), number::UserState).empty());

  // Without a user the state is refused, not relayed as user 0.
  guest->StateUpdate(9, 9, 9, 9, 9);
  // The guest's Barrier runs first, so the refused state has been handled by the time alice and
  // bob are checked.
  EXPECT_TRUE(WithHeader(Barrier(*guest, 1), number::UserState).empty());
  for (auto* client : {alice.get(), bob.get()}) {
    EXPECT_TRUE(WithHeader(Barrier(*client, 1), number::UserState).empty());
  }
  EXPECT_TRUE(server_.WaitForLog("ERROR: Invalid session id", ReplyTimeout));
}

TEST_F(ProtocolTest, JsonMessagesArePublicOrGoToTheNamedUsers) {
  auto alice = LoggedIn();  // user 1
  auto bob = LoggedIn();    // user 2
  auto guest = Welcomed();  // no user
  // {"id":"1","time":"YYYY-MM-DDTHH:MM:SS"}
  const auto isServerJson = [](std::string_view text) {
    constexpr std::string_view head = R"({"id":"1","time":")", tail = R"("})", shape = "0000-00-00T00:00:00";
    // The exact length, 18 + 19 + 2 = 39 characters, is checked first, so head and tail cannot
    // overlap and the time between them is as long as the shape.
    if (text.size() != head.size() + shape.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) {
      return false;
    }
    const std::string_view time = text.substr(head.size(), shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
      // A 0 in the shape stands for any digit, every other character for itself. The cast is
      // needed because isdigit is undefined for negative char values.
      if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(time[i])) : time[i] != shape[i]) return false;
    }
    return true;
  };

  struct Case {
    const char* json;
    std::size_t toAlice, toBob, toGuest;
  };
  // An empty list counts as public, a repeated id gets one copy, and ids may be strings or the
  // values of an object. The sender gets a private message only when named. The unknown id 99
  // reaches nobody and is no error, unlike "seven" and the cut text.
  const Case cases[] = {
      {R"({ "text" : "hi all", "n": 1 })", 1, 1, 1},
      {R"({"private":[2,2],"text":"twice"})", 0, 1, 0},
      {R"({"private":{"a":"2"}})", 0, 1, 0},
      {R"({"private":[99]})", 0, 0, 0},
      {R"({"private":[1]})", 1, 0, 0},
      {R"({"private":[]})", 1, 1, 1},
      {R"({"private":["seven"]})", 0, 0, 0},
      {R"({"text": "cut short)", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    alice->JsonMessage(c.json);
    // alice sent the message, so her Barrier has to be the first: once it returns, the relays to
    // bob and guest have been sent ahead of the answers to their own Barriers.
    auto toAlice = WithHeader(Barrier(*alice, 1), number::JsonRelay);
    auto toBob = WithHeader(Barrier(*bob, 1), number::JsonRelay);
    auto toGuest = WithHeader(Barrier(*guest, 1), number::JsonRelay);
    EXPECT_EQ(toAlice.size(), c.toAlice);
    EXPECT_EQ(toBob.size(), c.toBob);
    EXPECT_EQ(toGuest.size(), c.toGuest);
    for (const auto* got : {&toAlice, &toBob, &toGuest}) {
      for (const auto& relay : *got) {
        auto message = kavora::client::JsonRelayMsg::Parse(relay.body);
        EXPECT_EQ(message.clientJson, c.json);
        EXPECT_TRUE(isServerJson(message.serverJson)) << message.serverJson;
      }
    }
  }
  EXPECT_TRUE(server_.WaitForLog(std::string("Receive JSON: ") + cases[0].json, 5s));
  // The two broken texts each ended with one error line; the server went on.
  const std::string log = server_.LogText();
  std::size_t errors = 0;
  for (auto at = log.find("ERROR: "); at != std::string::npos; at = log.find("ERROR: ", at + 1)) ++errors;
  // The count also covers the Logins that the guest's Barrier has refused in every round, so a
  // refused Login leaves no such line.
  EXPECT_EQ(errors, 2u);
}

TEST_F(ProtocolTest, ALogoutReachesTheOthers) {
  auto alice = LoggedIn();
  auto bob = LoggedIn();
  bob->Close();

  auto revision = UserRevisionMsg::Parse(alice->Expect(number::UserRevision, ReplyTimeout).body);
  EXPECT_EQ(revision.userId, 2u);
  // The logout takes the next revision after the login's 4, so asking for changes after 4 is
  // enough to see it.
  EXPECT_EQ(revision.revision, 5u);
  alice->UserChangesRequest(2, 4);
  EXPECT_EQ(ChangeRecord::Parse(alice->Expect(number::UserChanges, ReplyTimeout).body).online, 0);
  EXPECT_TRUE(server_.WaitForLog("Logout User: 2", 5s));
}

TEST_F(ProtocolTest, ASecondRegisterLogsTheFirstUserOut) {
  auto alice = LoggedIn();  // user 1
  auto bob = LoggedIn();    // user 2

  // The session is already encrypted, so this second acceptance arrives enciphered. The new user
  // gets id 3: the 1 that alice gives up is not handed out again.
  alice->Register();
  kavora::client::Received accepted = alice->Expect(number::LoginAccepted, ReplyTimeout);
  EXPECT_TRUE(accepted.encrypted);
  EXPECT_EQ(alice->AcceptLogin(accepted.body), 3u);

  // The first user is not left online for ever.
  auto gone = UserRevisionMsg::Parse(bob->Expect(number::UserRevision, ReplyTimeout).body);
  EXPECT_EQ(gone.userId, 1u);
  bob->UserChangesRequest(1, 0);
  EXPECT_EQ(ChangeRecord::Parse(bob->Expect(number::UserChanges, ReplyTimeout).body).online, 0);
  EXPECT_TRUE(server_.WaitForLog("Logout User: 1", 5s));

  // The connection's cipher streams run on: the new user's own record decodes.
  alice->UserChangesRequest(3, 0);
  ChangeRecord fresh = ChangeRecord::Parse(alice->Expect(number::UserChanges, ReplyTimeout).body);
  EXPECT_EQ(fresh.online, 1);

  // The close is reported for user 3, the one now bound to the connection, and not for user 1
  // again.
  alice->Close();
  auto closed = UserRevisionMsg::Parse(bob->Expect(number::UserRevision, ReplyTimeout).body);
  EXPECT_EQ(closed.userId, 3u);
  EXPECT_TRUE(server_.WaitForLog("Logout User: 3", 5s));
}

TEST_F(ProtocolTest, StatusQueryOverUdp) {
  const std::string idle = R"({"nam":"E2E Server","ver":"0.1.9","cnt":0,"cap":20,"stg":"stage:E2E"})";
  // The whole text is compared, so the order of the keys counts too. The cap and stg values come
  // from TestConfig.
  EXPECT_EQ(ServerProcess::QueryStatus(server_.Port(), 5s), idle);

  // A connection without a user is enough to raise cnt from 0 to 1.
  auto guest = Welcomed();
  const std::string busy = R"({"nam":"E2E Server","ver":"0.1.9","cnt":1,"cap":20,"stg":"stage:E2E"})";
  EXPECT_EQ(ServerProcess::QueryStatus(server_.Port(), 5s), busy);

  // Other datagram types get no answer, and the port keeps answering queries.
  EXPECT_EQ(ServerProcess::QueryStatus(server_.Port(), 300ms, 0x20), std::nullopt);
  EXPECT_EQ(ServerProcess::QueryStatus(server_.Port(), 5s), busy);
}

}  // namespace
}  // namespace e2e
