#include <kavora/client/ChangeRecord.h>
#include <kavora/client/Client.h>
#include <kavora/client/RsaKeyPair.h>
#include <kavora/handler/CommandHold.h>
#include <kavora/handler/Players.h>
#include <kavora/handler/SetupCommands.h>
#include <kavora/transport/Limits.h>
#include <kavora/transport/ServerSession.h>
#include <kavora/wire/Bodies.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Frame.h>
#include "support/HandlerRig.h"

#include <boost/asio/io_context.hpp>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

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

using TestPackets = std::vector<std::pair<std::string, uint16_t>>;

const std::string& ClientKey() {
  static const std::string der = HandlerServer::SharedClientKey()->PublicKeyDer();
  return der;
}

std::string RegisterLine() { return "INFO: Receive: 0x00000004 " + std::to_string(ClientKey().size()) + "byte from 127.0.0.1"; }

class SetupCommandsTest : public ::testing::Test {
 protected:
  HandlerRig rig{HandlerRig::TestConfig(), std::chrono::milliseconds(300)};
};

TEST_F(SetupCommandsTest, LoginSequenceHandsOverSignedKeysAndSwitchesToEncryption) {
  constexpr uint16_t udpPort = 40123;
  RigPeer& client = rig.Connect();
  const std::size_t mark = rig.Log().Size();

  rig.Send(client, number::Login, Login{"some key", 2, udpPort}.Encode());
  EXPECT_TRUE(client.Expect(number::NoAccount).body.empty());
  // The five test datagrams themselves are the status socket's (tests/listener).
  EXPECT_EQ(rig.Connections().TestPackets(), (TestPackets{{"127.0.0.1", udpPort}}));

  rig.Send(client, number::Register, ClientKey());
  const auto accepted = client.Expect(number::LoginAccepted);
  const auto fields = kavora::client::LoginAcceptedMsg::Parse(accepted.body);
  EXPECT_EQ(fields.userId, 1u);
  EXPECT_TRUE(kavora::client::RsaKeyPair::Verify(HandlerServer::SharedSignature().PublicKeyDer(), fields.keyBlob,
                                           fields.signature));
  // The blob opens with the client's key to the session's own key material.
  EXPECT_EQ(HandlerServer::SharedClientKey()->Decrypt(fields.keyBlob), client.Session().Cipher().KeyMaterial());

  rig.Send(client, number::StageRequest);
  const auto stage = client.Expect(number::Stage);
  EXPECT_FALSE(stage.encrypted);
  EXPECT_EQ(kavora::client::ParseStage(stage.body), "stage:Test");
  const auto cipherOn = client.Expect(number::CipherOn);
  EXPECT_FALSE(cipherOn.encrypted);
  EXPECT_TRUE(cipherOn.body.empty());

  // Everything after the switch comes enciphered, and decodes with the handed-over key.
  rig.Send(client, number::StageRequest);
  EXPECT_TRUE(client.Expect(number::Stage).encrypted);

  EXPECT_EQ(rig.LinesSince(mark), (std::vector<std::string>{
                                      "INFO: UDP destination is 127.0.0.1:" + std::to_string(udpPort),
                                      "INFO: Receive: 0x00000008 16byte from 127.0.0.1",
                                      RegisterLine(),
                                      "INFO: Receive: 0x00000002 0byte from 127.0.0.1",
                                      "INFO: Receive: 0x00000002 0byte from 127.0.0.1",
                                  }));

  // The registered user: online, default name, address and the announced port, at revision 4.
  const auto record = kavora::client::ChangeRecord::Parse(rig.Accounts().Changes(1, 0));
  EXPECT_EQ(record.revision, 4u);
  EXPECT_EQ(record.online, uint8_t{1});
  EXPECT_EQ(record.name, "???");
  EXPECT_EQ(record.address, "127.0.0.1");
  EXPECT_EQ(record.udpPort, udpPort);
}

TEST_F(SetupCommandsTest, UnsupportedVersionsAreRefusedAndChangeNothing) {
  for (const uint16_t version : {uint16_t{1}, uint16_t{3}}) {
    RigPeer& client = rig.Connect();
    const std::size_t mark = rig.Log().Size();
    rig.Send(client, number::Login, Login{"key", version, 40123}.Encode());
    EXPECT_EQ(Hex(client.Expect(number::LoginRefused).body), "00000001");
    EXPECT_EQ(rig.LinesSince(mark),
              std::vector<std::string>{"INFO: Unsupported Client Version : v" + std::to_string(version)});
    EXPECT_TRUE(rig.Connections().TestPackets().empty());

    // The connection stays open and the refused port was not kept.
    rig.Send(client, number::Register, ClientKey());
    client.Expect(number::LoginAccepted);
    ASSERT_NE(client.User(), NoUser);
    EXPECT_EQ(kavora::client::ChangeRecord::Parse(rig.Accounts().Changes(client.User(), 0)).udpPort, uint16_t{0});
  }
}

TEST_F(SetupCommandsTest, UserIdsCountUpAcrossConnections) {
  EXPECT_EQ(rig.LoggedIn().User(), 1u);
  EXPECT_EQ(rig.LoggedIn().User(), 2u);
}

// A key that cannot be loaded makes no user and leaves a bound one as it was.
TEST_F(SetupCommandsTest, AnUnusableKeyCreatesNoUser) {
  RigPeer& bound = rig.LoggedIn();
  ASSERT_EQ(bound.User(), 1u);
  bound.TakeAll();
  // A key that loads but cannot take the key blob: 512 bits.
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey small;
  small.Initialize(rng, 512, 17);
  std::string smallDer;
  CryptoPP::StringSink sink(smallDer);
  CryptoPP::RSA::PublicKey(small).Save(sink);
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"empty", ""}, {"one garbage byte", "0"}, {"not a key", "not a key"}, {"512-bit RSA key", smallDer}};
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(name);
    RigPeer& client = rig.Connect();
    for (RigPeer* c : {&client, &bound}) {
      const std::size_t mark = rig.Log().Size();
      rig.Send(*c, number::Register, key);
      const std::vector<std::string> lines = rig.LinesSince(mark);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("ERROR: ", 0), 0u) << lines[0];
      EXPECT_TRUE(c->TakeAll().empty());
    }
  }
  EXPECT_EQ(rig.Accounts().ListUsers(), std::vector<UserId>{1});
  EXPECT_EQ(kavora::client::ChangeRecord::Parse(rig.Accounts().Changes(1, 0)).online, uint8_t{1});
  // The bound user still holds the connection and the key it logged in with.
  rig.Send(bound, number::StageRequest);
  EXPECT_TRUE(bound.Expect(number::Stage).encrypted);
}

TEST_F(SetupCommandsTest, ASecondRegisterLogsTheFirstUserOut) {
  RigPeer& client = rig.LoggedIn();
  RigPeer& watcher = rig.LoggedIn();
  ASSERT_EQ(client.User(), 1u);
  watcher.TakeAll();
  const std::size_t mark = rig.Log().Size();

  rig.Send(client, number::Register, ClientKey());
  const auto accepted = client.Expect(number::LoginAccepted);
  EXPECT_EQ(kavora::client::LoginAcceptedMsg::Parse(accepted.body).userId, 3u);

  // The first user went offline as if its connection had closed.
  for (RigPeer* c : {&client, &watcher}) {
    const auto revision = c->Next(number::UserRevision);
    ASSERT_TRUE(revision.has_value());
    const auto msg = kavora::client::UserRevisionMsg::Parse(revision->body);
    EXPECT_EQ(msg.userId, 1u);
    EXPECT_EQ(msg.revision, 5u);
  }
  EXPECT_EQ(rig.LinesSince(mark), (std::vector<std::string>{"INFO: Logout User: 1", RegisterLine()}));

  // Its removal runs as for any logout, while the new user stays: once it
  // and any other removal due have run, the two are left.
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Accounts().Revision(1) == 0 && rig.Accounts().PendingRemovals() == 0; }));
  EXPECT_EQ(rig.Accounts().ListUsers(), (std::vector<UserId>{2, 3}));

  // The closing connection reports only the user bound now.
  rig.Close(client);
  EXPECT_EQ(rig.Log().Count("INFO: Logout User: 3"), 1u);
  EXPECT_EQ(rig.Log().Count("INFO: Logout User: 1"), 1u);
}

TEST_F(SetupCommandsTest, AClosingConnectionLogsItsUserOutAndTellsEveryone) {
  RigPeer& leaving = rig.LoggedIn();
  RigPeer& staying = rig.LoggedIn();
  RigPeer& anonymous = rig.Connect();
  staying.TakeAll();
  const std::size_t mark = rig.Log().Size();

  rig.Close(leaving);
  EXPECT_EQ(rig.LinesSince(mark), (std::vector<std::string>{"INFO: Logout User: 1",
                                                           "INFO: Receive: 0x00000001 4byte"}));
  for (RigPeer* c : {&staying, &anonymous}) {
    const auto revision = c->Next(number::UserRevision);
    ASSERT_TRUE(revision.has_value());
    EXPECT_EQ(Hex(revision->body), "0000000100000005");
  }

  // After the removal delay the offline user is gone.
  EXPECT_TRUE(rig.RunUntil([&] { return rig.Accounts().Revision(1) == 0; }));

  // A connection with no user reports only the empty logout.
  const std::size_t later = rig.Log().Size();
  rig.Close(anonymous);
  EXPECT_EQ(rig.LinesSince(later), std::vector<std::string>{"INFO: Receive: 0x00000001 0byte"});
}

TEST_F(SetupCommandsTest, AClientMayLogOutOnlyItsOwnUser) {
  RigPeer& client = rig.LoggedIn();
  RigPeer& other = rig.LoggedIn();
  client.TakeAll();
  other.TakeAll();
  const std::size_t mark = rig.Log().Size();

  rig.Send(client, number::Logout, Logout{2}.Encode());
  rig.Send(client, number::Logout, Logout{0}.Encode());
  EXPECT_TRUE(rig.LinesSince(mark).empty());
  EXPECT_EQ(kavora::client::ChangeRecord::Parse(rig.Accounts().Changes(2, 0)).online, uint8_t{1});
  EXPECT_TRUE(other.TakeAll().empty());

  rig.Send(client, number::Logout, Logout{1}.Encode());
  EXPECT_EQ(rig.LinesSince(mark), (std::vector<std::string>{"INFO: Logout User: 1",
                                                           "INFO: Receive: 0x00000001 4byte from 127.0.0.1"}));
  EXPECT_EQ(kavora::client::ChangeRecord::Parse(rig.Accounts().Changes(1, 0)).online, uint8_t{0});
  EXPECT_TRUE(other.Next(number::UserRevision).has_value());
  EXPECT_TRUE(client.Session().HoldsSocket());
  EXPECT_FALSE(client.SawEnd());
}

// The key blob and its signature are made on a worker; whatever the session
// sent meanwhile is answered after LoginAccepted, in order. One read, so the
// later commands certainly arrive while the job runs.
TEST_F(SetupCommandsTest, RepliesKeepTheirPlaceWhileTheLoginIsFinishedOnAWorker) {
  RigPeer& client = rig.Connect();
  const std::size_t mark = rig.Log().Size();
  rig.SendRaw(client, EncodeFrame(number::Register, ClientKey(), nullptr) +
                          EncodeFrame(number::StageRequest, "", nullptr));

  std::vector<int32_t> headers;
  for (const auto& reply : client.TakeAll()) headers.push_back(reply.header);
  ASSERT_EQ(headers, (std::vector<int32_t>{number::LoginAccepted, number::Stage, number::CipherOn}));
  ASSERT_EQ(client.User(), 1u);
  rig.Send(client, number::StageRequest);
  EXPECT_TRUE(client.Expect(number::Stage).encrypted);
  EXPECT_EQ(rig.LinesSince(mark), (std::vector<std::string>{RegisterLine(),
                                                           "INFO: Receive: 0x00000002 0byte from 127.0.0.1",
                                                           "INFO: Receive: 0x00000002 0byte from 127.0.0.1"}));
}

// A connection that floods while its login is finished, or leaves before it
// is: either way its user goes offline once and nothing is sent after the end.
TEST_F(SetupCommandsTest, AConnectionEndingDuringItsLoginJobLogsItsUserOutOnce) {
  struct Case {
    const char* name;
    std::size_t stageRequests;
    bool closeAtOnce;
    bool endedWithError;
  };
  const Case cases[] = {
      {"over the hold limit", kavora::handler::CommandHold::MaxHeldCommands + 1, false, true},
      {"closed by the peer", 1, true, false},
  };
  UserId user = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++user;
    RigPeer& peer = rig.Connect();
    const std::size_t mark = rig.Log().Size();
    // All handed over in one turn of the loop: the login job cannot have
    // finished before the last of them.
    std::vector<Command> commands = {Command(number::Register, ClientKey())};
    commands.resize(1 + c.stageRequests, Command(number::StageRequest, ""));
    rig.Deliver(peer, commands);
    if (c.closeAtOnce) {
      rig.Close(peer);
    } else {
      rig.Settle();
      EXPECT_TRUE(peer.SawEnd());
      EXPECT_TRUE(peer.TakeAll().empty());
    }
    const std::string logout = "INFO: Logout User: " + std::to_string(user);
    // Offline now, before the removal delay ends.
    EXPECT_EQ(kavora::client::ChangeRecord::Parse(rig.Accounts().Changes(user, 0)).online, uint8_t{0});

    const std::vector<std::string> lines = rig.LinesSince(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], RegisterLine());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), logout), 1);
    const auto error = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& line) { return line.rfind("ERROR: ", 0) == 0; });
    EXPECT_EQ(error != lines.end(), c.endedWithError);
    if (c.endedWithError) {
      EXPECT_NE(error->find("while its login was being finished"), std::string::npos) << *error;
      // None of the flood was handled.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO: Receive: 0x00000002 0byte from 127.0.0.1"), 0);
    }
  }
}

// Ids on both sides of the sign bit of a 32-bit integer, and the largest,
// are bound, reported and logged out like any other when the connection closes.
TEST(SetupCommandsUserIds, UsersAtEveryBoundaryOfTheIdRangeGoOfflineWhenTheirConnectionCloses) {
  HandlerRig rig;  // the default removal delay: removals stay pending
  std::size_t closed = 0;
  for (const UserId id : {UserId{0x7FFFFFFFu}, UserId{0x80000000u}, UserId{0xFFFFFFFFu}}) {
    SCOPED_TRACE(id);
    rig.Accounts().ContinueIdsAfter(id - 1);
    const std::size_t pending = rig.Accounts().PendingRemovals();
    RigPeer& peer = rig.Connect();
    rig.Send(peer, number::Register, ClientKey());
    EXPECT_EQ(kavora::wire::LoginAccepted::Parse(peer.Expect(number::LoginAccepted).body).userId, id);
    rig.Close(peer);
    EXPECT_EQ(rig.Log().Count("INFO: Logout User: " + std::to_string(id)), 1u);
    // Logged once the logout is complete.
    EXPECT_EQ(rig.Log().Count("INFO: Receive: 0x00000001 4byte"), ++closed);
    EXPECT_EQ(kavora::client::ChangeRecord::Parse(rig.Accounts().Changes(id, 0)).online, uint8_t{0});
    EXPECT_EQ(rig.Accounts().PendingRemovals(), pending + 1);
  }
}

// A reply that alone exceeds the write queue ends the session from the loop;
// a Register already read behind it, in the next batch of frames, must not
// bind a user that nothing would ever log out. The burst goes through the
// session's own read loop.
TEST(SetupCommandsEndedSession, ARegisterBufferedBehindAQueueOverflowLeavesNoUserOnline) {
  Config config = HandlerRig::TestConfig();
  config.stage = std::string(kavora::transport::MaxQueuedWriteBytes, 's');
  HandlerRig rig(config);
  // Logged in without the stage, whose reply would overflow its queue too.
  RigPeer& witness = rig.Connect();
  rig.Send(witness, number::Register, ClientKey());
  const UserId witnessUser = witness.User();
  ASSERT_NE(witnessUser, NoUser);

  RigPeer& flooder = rig.Connect();
  rig.Send(flooder, number::Register, ClientKey());
  const UserId bound = flooder.User();
  ASSERT_NE(bound, NoUser);
  std::string burst;
  for (int i = 0; i < 4; ++i) burst += EncodeFrame(number::StageRequest, "", nullptr);
  burst += EncodeFrame(number::Register, ClientKey(), nullptr);
  rig.SendRaw(flooder, burst);

  EXPECT_EQ(rig.Log().Count("INFO: Logout User: " + std::to_string(bound)), 1u);
  EXPECT_FALSE(flooder.Session().HoldsSocket());
  for (const UserId user : rig.Accounts().ListUsers()) {
    if (user == witnessUser) continue;
    SCOPED_TRACE(user);
    EXPECT_EQ(kavora::client::ChangeRecord::Parse(rig.Accounts().Changes(user, 0)).online, uint8_t{0});
  }
  EXPECT_EQ(rig.Accounts().PendingRemovals(), rig.Accounts().ListUsers().size() - 1);
}

// Second line: should a Register of an ended connection ever get through, the
// user it creates is logged out at once rather than bound where no Closed
// event will ever report it.
TEST(SetupCommandsEndedSession, AUserCreatedForAnEndedConnectionIsLoggedOutAtOnce) {
  const Config config = HandlerRig::TestConfig();
  boost::asio::io_context io;
  RigConnections connections(io);
  AccountManager accounts;
  Players players;
  SetupCommands setup(connections, accounts, HandlerServer::SharedSignature(), config, players,
                      [](kavora::transport::Session&) {});
  auto session = std::make_shared<kavora::transport::ServerSession>(io);
  session->End("ended for the test");
  ASSERT_FALSE(session->IsAlive());

  EXPECT_TRUE(setup.Register(kavora::wire::Command(number::Register, ClientKey()), session.get()));
  ASSERT_EQ(accounts.ListUsers().size(), 1u);
  const UserId user = accounts.ListUsers()[0];
  EXPECT_EQ(session->User(), kavora::wire::NoUser);
  EXPECT_EQ(kavora::client::ChangeRecord::Parse(accounts.Changes(user, 0)).online, uint8_t{0});
  EXPECT_EQ(accounts.PendingRemovals(), 1u);
  EXPECT_EQ(setup.PendingLogins(), 0u);
}

}  // namespace
