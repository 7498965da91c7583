#include <kavora/client/ChangeRecord.h>
#include <kavora/handler/CommandHold.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Frame.h>
#include <kavora/transport/ServerSession.h>
#include <kavora/handler/SetupCommands.h>
#include <kavora/transport/Limits.h>
#include <kavora/wire/Bodies.h>
#include "support/HandlerServer.h"
#include "support/RawTcpClient.h"
#include "support/WaitUntil.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <gtest/gtest.h>

#include <poll.h>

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

using boost::asio::ip::udp;

// A UDP socket on loopback that counts what the server sends to it.
class UdpListener {
 public:
  UdpListener() : socket_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    socket_.non_blocking(true);
  }
  uint16_t Port() const { return socket_.local_endpoint().port(); }
  // The datagrams that arrive until `expected` have (within the reply
  // timeout), and any more within the quiet period after.
  std::vector<std::string> Datagrams(std::size_t expected = 0) {
    std::vector<std::string> all;
    const auto replies = std::chrono::steady_clock::now() + HandlerServer::ReplyTimeout;
    while (all.size() < expected && ReceiveOne(all, replies)) {
    }
    const auto quiet = std::chrono::steady_clock::now() + HandlerServer::QuietPeriod;
    while (ReceiveOne(all, quiet)) {
    }
    return all;
  }

 private:
  bool ReceiveOne(std::vector<std::string>& all, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[2048];
    boost::system::error_code ec;
    const std::size_t n = socket_.receive(boost::asio::buffer(buffer), 0, ec);
    if (ec) return false;
    all.emplace_back(buffer, n);
    return true;
  }

  boost::asio::io_context io_;
  udp::socket socket_;
};

class SetupCommandsTest : public ::testing::Test {
 protected:
  HandlerServer server{HandlerServer::TestConfig(), std::chrono::milliseconds(300)};
};

TEST_F(SetupCommandsTest, LoginSequenceHandsOverSignedKeysAndSwitchesToEncryption) {
  UdpListener udp;
  auto client = server.Connect();
  const std::size_t mark = server.Log().Size();

  client->Login("some key", 2, udp.Port());
  const auto noAccount = client->Expect(number::NoAccount);
  EXPECT_TRUE(noAccount.body.empty());
  EXPECT_EQ(udp.Datagrams(5), std::vector<std::string>(5, "KVR UDP Test Packet"));

  client->Register();
  const auto accepted = client->Expect(number::LoginAccepted);
  const auto fields = kavora::client::LoginAcceptedMsg::Parse(accepted.body);
  EXPECT_EQ(fields.userId, 1u);
  EXPECT_TRUE(kavora::client::RsaKeyPair::Verify(HandlerServer::SharedSignature().PublicKeyDer(), fields.keyBlob,
                                           fields.signature));
  client->AcceptLogin(accepted.body);

  client->StageRequest();
  const auto stage = client->Expect(number::Stage);
  EXPECT_FALSE(stage.encrypted);
  EXPECT_EQ(kavora::client::ParseStage(stage.body), "stage:Test");
  const auto cipherOn = client->Expect(number::CipherOn);
  EXPECT_FALSE(cipherOn.encrypted);
  EXPECT_TRUE(cipherOn.body.empty());

  // Everything after the switch comes enciphered, and decodes with the handed-over key.
  client->StageRequest();
  EXPECT_TRUE(client->Expect(number::Stage).encrypted);
  server.Barrier(*client);

  const std::string udpLine = "INFO: UDP destination is 127.0.0.1:" + std::to_string(udp.Port());
  EXPECT_EQ(server.LinesSince(mark), (std::vector<std::string>{
                                         udpLine,
                                         "INFO: Receive: 0x00000008 16byte from 127.0.0.1",
                                         "INFO: Receive: 0x00000004 " +
                                             std::to_string(HandlerServer::SharedClientKey()->PublicKeyDer().size()) +
                                             "byte from 127.0.0.1",
                                         "INFO: Receive: 0x00000002 0byte from 127.0.0.1",
                                         "INFO: Receive: 0x00000002 0byte from 127.0.0.1",
                                     }));

  // The registered user: online, default name, address and the announced port, at revision 4.
  const auto record = kavora::client::ChangeRecord::Parse(server.Accounts().Changes(1, 0));
  EXPECT_EQ(record.revision, 4u);
  EXPECT_EQ(record.online, uint8_t{1});
  EXPECT_EQ(record.name, "???");
  EXPECT_EQ(record.address, "127.0.0.1");
  EXPECT_EQ(record.udpPort, udp.Port());
}

TEST_F(SetupCommandsTest, UnsupportedVersionsAreRefusedAndChangeNothing) {
  for (const uint16_t version : {uint16_t{1}, uint16_t{3}}) {
    UdpListener udp;
    auto client = server.Connect();
    const std::size_t mark = server.Log().Size();
    client->Login("key", version, udp.Port());
    const auto refused = client->Expect(number::LoginRefused);
    EXPECT_EQ(Hex(refused.body), "00000001");
    server.Barrier(*client);
    EXPECT_EQ(server.LinesSince(mark),
              std::vector<std::string>{"INFO: Unsupported Client Version : v" + std::to_string(version)});
    EXPECT_TRUE(udp.Datagrams().empty());

    // The connection stays open and the refused port was not kept.
    client->Register();
    const uint32_t user = client->AcceptLogin(client->Expect(number::LoginAccepted).body);
    EXPECT_EQ(kavora::client::ChangeRecord::Parse(server.Accounts().Changes(user, 0)).udpPort, uint16_t{0});
  }
}

TEST_F(SetupCommandsTest, UserIdsCountUpAcrossConnections) {
  auto first = server.LoggedIn();
  auto second = server.LoggedIn();
  EXPECT_EQ(first->User(), 1u);
  EXPECT_EQ(second->User(), 2u);
}

// A key that cannot be loaded makes no user and leaves a bound one as it was.
TEST_F(SetupCommandsTest, AnUnusableKeyCreatesNoUser) {
  auto bound = server.LoggedIn();
  ASSERT_EQ(bound->User(), 1u);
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
    auto client = server.Connect();
    for (kavora::client::Client* c : {client.get(), bound.get()}) {
      const std::size_t mark = server.Log().Size();
      c->Register(key);
      server.Barrier(*c);
      const std::vector<std::string> lines = server.LinesSince(mark);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("ERROR: ", 0), 0u) << lines[0];
      EXPECT_FALSE(Next(*c, number::LoginAccepted).has_value());
    }
  }
  EXPECT_EQ(server.Accounts().ListUsers(), std::vector<UserId>{1});
  EXPECT_EQ(kavora::client::ChangeRecord::Parse(server.Accounts().Changes(1, 0)).online, uint8_t{1});
  // The bound user still holds the connection and the key it logged in with.
  bound->StageRequest();
  EXPECT_TRUE(bound->Expect(number::Stage).encrypted);
}

TEST_F(SetupCommandsTest, ASecondRegisterLogsTheFirstUserOut) {
  auto client = server.LoggedIn();
  auto watcher = server.LoggedIn();
  ASSERT_EQ(client->User(), 1u);
  ReceiveAll(*watcher);
  const std::size_t mark = server.Log().Size();

  client->Register();
  const auto accepted = client->Expect(number::LoginAccepted);
  EXPECT_EQ(kavora::client::LoginAcceptedMsg::Parse(accepted.body).userId, 3u);

  // The first user went offline as if its connection had closed.
  for (kavora::client::Client* c : {client.get(), watcher.get()}) {
    const auto revision = Next(*c, number::UserRevision, HandlerServer::ReplyTimeout);
    ASSERT_TRUE(revision.has_value());
    const auto msg = kavora::client::UserRevisionMsg::Parse(revision->body);
    EXPECT_EQ(msg.userId, 1u);
    EXPECT_EQ(msg.revision, 5u);
  }
  const std::vector<std::string> lines = server.LinesSince(mark);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO: Logout User: 1");
  EXPECT_EQ(lines[1].rfind("INFO: Receive: 0x00000004 ", 0), 0u);

  // Its removal runs as for any logout, while the new user stays: once it
  // and any other removal due have run, the two are left.
  WaitUntil([&] { return server.Accounts().Revision(1) == 0 && server.Accounts().PendingRemovals() == 0; },
            HandlerServer::ReplyTimeout);
  const std::vector<UserId> users = server.Accounts().ListUsers();
  EXPECT_EQ(users, (std::vector<UserId>{2, 3}));

  // The closing connection reports only the user bound now.
  client->Close();
  ASSERT_TRUE(server.Log().WaitFor("INFO: Logout User: 3"));
  EXPECT_EQ(server.Log().Count("INFO: Logout User: 1"), 1u);
}

TEST_F(SetupCommandsTest, AClosingConnectionLogsItsUserOutAndTellsEveryone) {
  auto leaving = server.LoggedIn();
  auto staying = server.LoggedIn();
  auto anonymous = server.Connect();
  ReceiveAll(*staying);
  const std::size_t mark = server.Log().Size();

  leaving->Close();
  ASSERT_TRUE(server.Log().WaitFor("INFO: Receive: 0x00000001 4byte"));
  EXPECT_EQ(server.LinesSince(mark), (std::vector<std::string>{"INFO: Logout User: 1",
                                                              "INFO: Receive: 0x00000001 4byte"}));
  for (kavora::client::Client* c : {staying.get(), anonymous.get()}) {
    const auto revision = Next(*c, number::UserRevision, HandlerServer::ReplyTimeout);
    ASSERT_TRUE(revision.has_value());
    EXPECT_EQ(Hex(revision->body), "0000000100000005");
  }

  // After the removal delay the offline user is gone.
  WaitUntil([&] { return server.Accounts().Revision(1) == 0; }, HandlerServer::ReplyTimeout);
  EXPECT_EQ(server.Accounts().Revision(1), 0u);

  // A connection with no user reports only the empty logout.
  const std::size_t later = server.Log().Size();
  anonymous->Close();
  ASSERT_TRUE(server.Log().WaitFor("INFO: Receive: 0x00000001 0byte"));
  EXPECT_EQ(server.LinesSince(later), std::vector<std::string>{"INFO: Receive: 0x00000001 0byte"});
}

TEST_F(SetupCommandsTest, AClientMayLogOutOnlyItsOwnUser) {
  auto client = server.LoggedIn();
  auto other = server.LoggedIn();
  ReceiveAll(*client);
  const std::size_t mark = server.Log().Size();

  client->Logout(2);
  client->Logout(0);
  server.Barrier(*client);
  EXPECT_TRUE(server.LinesSince(mark).empty());
  EXPECT_EQ(kavora::client::ChangeRecord::Parse(server.Accounts().Changes(2, 0)).online, uint8_t{1});

  client->Logout(1);
  server.Barrier(*client);
  EXPECT_EQ(server.LinesSince(mark), (std::vector<std::string>{"INFO: Logout User: 1",
                                                              "INFO: Receive: 0x00000001 4byte from 127.0.0.1"}));
  EXPECT_EQ(kavora::client::ChangeRecord::Parse(server.Accounts().Changes(1, 0)).online, uint8_t{0});
  EXPECT_TRUE(Next(*other, number::UserRevision, HandlerServer::ReplyTimeout).has_value());
  EXPECT_TRUE(client->IsConnected());
}

// The key blob and its signature are made on a worker; whatever the session
// sent meanwhile is answered after LoginAccepted, in order. One write, so the
// later commands certainly arrive while the job runs.
TEST_F(SetupCommandsTest, RepliesKeepTheirPlaceWhileTheLoginIsFinishedOnAWorker) {
  auto client = server.Connect();
  const std::size_t mark = server.Log().Size();
  const std::string key = HandlerServer::SharedClientKey()->PublicKeyDer();
  client->SendRaw(kavora::wire::EncodeFrame(number::Register, key, nullptr) +
                  kavora::wire::EncodeFrame(number::StageRequest, "", nullptr));

  const std::vector<kavora::client::Received> replies = ReceiveAll(*client);
  std::vector<int32_t> headers;
  for (const auto& reply : replies) headers.push_back(reply.header);
  ASSERT_EQ(headers, (std::vector<int32_t>{number::LoginAccepted, number::Stage, number::CipherOn}));
  client->AcceptLogin(replies[0].body);
  client->StageRequest();
  EXPECT_TRUE(client->Expect(number::Stage).encrypted);
  server.Barrier(*client);
  EXPECT_EQ(server.LinesSince(mark),
            (std::vector<std::string>{"INFO: Receive: 0x00000004 " + std::to_string(key.size()) + "byte from 127.0.0.1",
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
  // The flood must be read while the login job runs. On a loaded machine the
  // job can finish first, and the hold never fills: that try shows nothing
  // and is made again on a new connection.
  constexpr int MaxTries = 5;
  UserId user = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t mark = 0;
    for (int attempt = 1;; ++attempt) {
      ++user;
      RawTcpClient raw(server.Port());
      ASSERT_TRUE(raw.ReadFrame().has_value());  // Welcome
      mark = server.Log().Size();
      std::string burst =
          kavora::wire::EncodeFrame(number::Register, HandlerServer::SharedClientKey()->PublicKeyDer(), nullptr);
      for (std::size_t i = 0; i < c.stageRequests; ++i) burst += kavora::wire::EncodeFrame(number::StageRequest, "", nullptr);
      raw.SendBytes(burst);
      if (c.closeAtOnce) {
        raw.Close();
        break;
      }
      if (raw.WaitClosed()) break;
      ASSERT_LT(attempt, MaxTries) << "the login job finished before the flood was read, every time";
      raw.Close();
      ASSERT_TRUE(server.Log().WaitFor("INFO: Logout User: " + std::to_string(user)));
    }
    const std::string logout = "INFO: Logout User: " + std::to_string(user);
    ASSERT_TRUE(server.Log().WaitFor(logout));
    // Offline now, before the removal delay ends.
    EXPECT_EQ(kavora::client::ChangeRecord::Parse(server.Accounts().Changes(user, 0)).online, uint8_t{0});
    std::this_thread::sleep_for(HandlerServer::QuietPeriod);

    const std::vector<std::string> lines = server.LinesSince(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "INFO: Receive: 0x00000004 " +
                            std::to_string(HandlerServer::SharedClientKey()->PublicKeyDer().size()) +
                            "byte from 127.0.0.1");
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
  HandlerServer server;  // the default removal delay: removals stay pending
  std::size_t closed = 0;
  for (const UserId id : {UserId{0x7FFFFFFFu}, UserId{0x80000000u}, UserId{0xFFFFFFFFu}}) {
    SCOPED_TRACE(id);
    server.Accounts().ContinueIdsAfter(id - 1);
    const std::size_t pending = server.Accounts().PendingRemovals();
    RawTcpClient raw(server.Port());
    ASSERT_TRUE(raw.ReadFrame().has_value());  // Welcome
    raw.SendFrame(number::Register, HandlerServer::SharedClientKey()->PublicKeyDer());
    const auto accepted = raw.ReadFrame();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(kavora::wire::LoginAccepted::Parse(accepted->substr(1)).userId, id);
    raw.Close();
    ASSERT_TRUE(server.Log().WaitFor("INFO: Logout User: " + std::to_string(id)));
    // Logged once the logout is complete.
    ASSERT_TRUE(server.Log().WaitFor("INFO: Receive: 0x00000001 4byte", ++closed));
    EXPECT_EQ(kavora::client::ChangeRecord::Parse(server.Accounts().Changes(id, 0)).online, uint8_t{0});
    EXPECT_EQ(server.Accounts().PendingRemovals(), pending + 1);
  }
}

// A reply that alone exceeds the write queue ends the session from the loop;
// a Register already read behind it, in the next batch of frames, must not
// bind a user that nothing would ever log out.
TEST(SetupCommandsEndedSession, ARegisterBufferedBehindAQueueOverflowLeavesNoUserOnline) {
  Config config = HandlerServer::TestConfig();
  config.stage = std::string(kavora::transport::MaxQueuedWriteBytes, 's');
  HandlerServer server(config);
  // Logged in without the stage, whose reply would overflow its queue too.
  auto witness = server.Connect();
  witness->Register(HandlerServer::SharedClientKey()->PublicKeyDer());
  const UserId witnessUser =
      kavora::client::LoginAcceptedMsg::Parse(witness->Expect(number::LoginAccepted).body).userId;

  RawTcpClient flooder(server.Port());
  ASSERT_TRUE(flooder.ReadFrame().has_value());  // Welcome
  flooder.SendFrame(number::Register, HandlerServer::SharedClientKey()->PublicKeyDer());
  const auto accepted = flooder.ReadFrame();
  ASSERT_TRUE(accepted.has_value());
  const UserId bound = kavora::wire::LoginAccepted::Parse(accepted->substr(1)).userId;
  std::string burst;
  for (int i = 0; i < 4; ++i) burst += kavora::wire::EncodeFrame(number::StageRequest, "", nullptr);
  burst += kavora::wire::EncodeFrame(number::Register, HandlerServer::SharedClientKey()->PublicKeyDer(), nullptr);
  flooder.SendBytes(burst);

  ASSERT_TRUE(server.Log().WaitFor("INFO: Logout User: " + std::to_string(bound)));
  // Handled after whatever the ended session still had queued on the loop.
  server.Barrier(*witness);
  for (const UserId user : server.Accounts().ListUsers()) {
    if (user == witnessUser) continue;
    SCOPED_TRACE(user);
    EXPECT_EQ(kavora::client::ChangeRecord::Parse(server.Accounts().Changes(user, 0)).online, uint8_t{0});
  }
  EXPECT_EQ(server.Accounts().PendingRemovals(), server.Accounts().ListUsers().size() - 1);
}

// Second line: should a Register of an ended connection ever get through, the
// user it creates is logged out at once rather than bound where no Closed
// event will ever report it.
TEST(SetupCommandsEndedSession, AUserCreatedForAnEndedConnectionIsLoggedOutAtOnce) {
  const Config config = HandlerServer::TestConfig();
  kavora::listener::Server server(config);
  AccountManager accounts;
  Players players;
  SetupCommands setup(server, accounts, HandlerServer::SharedSignature(), config, players,
                      [](kavora::transport::Session&) {});
  auto session = std::make_shared<kavora::transport::ServerSession>(server.IoContext());
  session->End("ended for the test");
  ASSERT_FALSE(session->IsAlive());

  EXPECT_TRUE(setup.Register(kavora::wire::Command(number::Register, HandlerServer::SharedClientKey()->PublicKeyDer()), session.get()));
  ASSERT_EQ(accounts.ListUsers().size(), 1u);
  const UserId user = accounts.ListUsers()[0];
  EXPECT_EQ(session->User(), kavora::wire::NoUser);
  EXPECT_EQ(kavora::client::ChangeRecord::Parse(accounts.Changes(user, 0)).online, uint8_t{0});
  EXPECT_EQ(accounts.PendingRemovals(), 1u);
  EXPECT_EQ(setup.PendingLogins(), 0u);
}

}  // namespace
