#include <kavora/handler/CommandHandler.h>
#include <kavora/client/Client.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Protocol.h>
#include "support/HandlerRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::account;
using namespace kavora::handler;
using namespace kavora::client;

namespace {

TEST(CommandHandlerReceiveLine, NumberInEightHexDigitsAndBodyLength) {
  struct Case {
    int32_t header;
    std::string body;
    const char* line;
  };
  const std::vector<Case> cases = {
      {number::StageRequest, "", "Receive: 0x00000002 0byte"},
      {number::ProfileUpdate, "abc", "Receive: 0x00000011 3byte"},
      {number::StatusRequest, std::string(1000, 'x'), "Receive: 0x000000e0 1000byte"},
  };
  for (const Case& c : cases) {
    // No session behind the command: no " from " part.
    EXPECT_EQ(CommandHandler::ReceiveLine(kavora::wire::Command(c.header, c.body), nullptr), c.line);
  }
}

class CommandHandlerTest : public ::testing::Test {
 protected:
  HandlerRig rig;
};

TEST_F(CommandHandlerTest, NumbersWithoutHandlingChangeNothingAndLogNothing) {
  RigPeer& client = rig.Connect();
  const std::size_t mark = rig.Log().Size();
  // 224 arrives over TCP with no usable endpoint and is ignored as well.
  for (const int32_t header : {0, 3, 14, 100, 224, 255}) rig.Send(client, header, "\x01\x02");

  EXPECT_TRUE(rig.LinesSince(mark).empty());
  EXPECT_TRUE(client.TakeAll().empty());
  EXPECT_TRUE(rig.Accounts().ListUsers().empty());
}

TEST_F(CommandHandlerTest, ReceiveLineCarriesTheBodyLengthAndTheSender) {
  RigPeer& client = rig.Connect();
  const std::size_t mark = rig.Log().Size();
  rig.Send(client, number::StageRequest, "xyz");  // stray bytes are not read
  EXPECT_EQ(rig.LinesSince(mark), std::vector<std::string>{"INFO: Receive: 0x00000002 3byte from 127.0.0.1"});
  EXPECT_TRUE(client.Next(number::Stage).has_value());
}

// A body that ends inside a field: one ERROR line naming the command and the
// field, no reply, nothing changed, and the connection goes on.
TEST_F(CommandHandlerTest, ShortBodiesEndOnlyThatCommand) {
  struct Case {
    int32_t header;
    std::string body;
    const char* error;
    bool fromUser;  // a command only users may send
  };
  const std::vector<Case> cases = {
      {number::Login, Encode(std::string("key"), uint16_t{2}).substr(0, 8), "ERROR: Login: body ends inside the field 2 (16-bit)", false},
      {number::Login, Encode(std::string("key"), uint16_t{2}), "ERROR: Login: body ends inside the field 3 (16-bit)", false},
      {number::Login, Encode(uint32_t{10}) + "abc", "ERROR: Login: body ends inside the field 1 (string)", false},
      {number::UserChangesRequest, Encode(uint32_t{1}) + "\x00\x00", "ERROR: UserChangesRequest: body ends inside the field 2 (32-bit)", true},
      {number::ProfileFieldUpdate, Encode(uint32_t{163}, uint32_t{5}) + "ab", "ERROR: ProfileFieldUpdate: body ends inside the field 2 (string)", true},
      {number::StateUpdate, std::string("\x00\x01\x00\x02\x00\x03\x04", 7), "ERROR: StateUpdate: body ends inside the field 5 (8-bit)", true},
      {number::Logout, std::string("\x00\x00\x01", 3), "ERROR: Logout: body ends inside the field 1 (32-bit)", false},
  };
  RigPeer& client = rig.Connect();
  RigPeer& user = rig.LoggedIn();
  RigPeer& other = rig.Connect();
  user.TakeAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::size_t mark = rig.Log().Size();
    rig.Send(c.fromUser ? user : client, c.header, c.body);
    EXPECT_EQ(rig.LinesSince(mark), std::vector<std::string>{c.error});
  }
  EXPECT_TRUE(client.TakeAll().empty());
  EXPECT_TRUE(user.TakeAll().empty());
  EXPECT_TRUE(other.TakeAll().empty());

  // The cut Login set no UDP port: a registration now stores port 0.
  rig.Send(client, number::Register, HandlerServer::SharedClientKey()->PublicKeyDer());
  client.Expect(number::LoginAccepted);
  const uint32_t registered = client.User();
  ASSERT_EQ(registered, 2u);
  const std::string changes = rig.Accounts().Changes(registered, 3);
  EXPECT_EQ(Hex(changes.substr(8)), Hex(Encode(uint16_t{241}, uint16_t{0})));
}

// Relays, the user list, change records and addresses are for users only: a
// connection without one is refused with one ERROR line per command, not
// relayed as user 0 or answered.
TEST_F(CommandHandlerTest, CommandsForUsersAreRefusedWithoutOne) {
  RigPeer& anonymous = rig.Connect();
  RigPeer& user = rig.LoggedIn();
  user.TakeAll();
  const std::vector<std::pair<int32_t, std::string>> commands = {
      {number::StateUpdate, std::string(8, '\x01')},
      {number::JsonMessage, "{\"a\":1}"},
      {number::ProfileUpdate, ""},
      {number::ProfileFieldUpdate, Encode(uint32_t{163}, std::string("bob"))},
      {number::UserChangesRequest, Encode(uint32_t{1}, uint32_t{0})},
  };
  // Each command the protocol table keeps for users is among them.
  for (const CommandRow& row : ProtocolTable) {
    if (row.needs != Needs::User) continue;
    EXPECT_TRUE(std::ranges::any_of(commands, [&](const auto& command) { return command.first == row.number; }))
        << row.name;
  }
  for (const auto& [header, body] : commands) {
    SCOPED_TRACE(header);
    const std::size_t mark = rig.Log().Size();
    rig.Send(anonymous, header, body);
    EXPECT_EQ(rig.LinesSince(mark), std::vector<std::string>{"ERROR: Invalid session id"});
  }
  EXPECT_TRUE(anonymous.TakeAll().empty());
  EXPECT_TRUE(user.TakeAll().empty());
  EXPECT_EQ(rig.Accounts().Revision(1), 4u);
}

TEST_F(CommandHandlerTest, AnErrorInOneCommandLeavesTheServerRunning) {
  RigPeer& sender = rig.LoggedIn();
  RigPeer& listener = rig.LoggedIn();
  sender.TakeAll();
  listener.TakeAll();

  const std::size_t mark = rig.Log().Size();
  rig.Send(sender, number::JsonMessage, "{\"a\": ");
  rig.Send(sender, number::JsonMessage, "{\"a\":1}");
  const std::vector<std::string> lines = rig.LinesSince(mark);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("ERROR: JSON parse error: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "INFO: Receive JSON: {\"a\":1}");

  // Only the second message was relayed.
  const auto relay = listener.Next(number::JsonRelay);
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(kavora::client::JsonRelayMsg::Parse(relay->body).clientJson, "{\"a\":1}");
  EXPECT_FALSE(listener.Next(number::JsonRelay).has_value());
}

}  // namespace
