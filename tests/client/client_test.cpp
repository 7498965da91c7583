/*
 * Drives the client over a loopback TCP connection whose other end the test plays itself, then
 * checks the byte layout of two record types without a socket. Framing tests run on one thread,
 * writing to the peer and then receiving. Login tests run the server's script on a second thread,
 * because each side blocks until the other answers. That thread and the test share the peer and
 * one result string, which the test reads only after joining.
 */
#include <kavora/client/ChangeRecord.h>
#include <kavora/client/Client.h>
#include <kavora/client/ProfileRecord.h>
#include <kavora/crypto/Encrypter.h>
#include <kavora/crypto/Signature.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Frame.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::client;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The other end of the client's connection, played by the test.
class Peer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens from construction on, so a
  // client can connect before Accept is called on the same thread.
  Peer() : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {}
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  void Accept() { acceptor_.accept(socket_); }
  void Write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  void Send(int32_t header, std::string_view body, Encrypter* cipher = nullptr) {
    Write(kavora::wire::EncodeFrame(header, body, cipher));
  }
  // The next frame from the client, and whether it came enciphered.
  std::pair<kavora::wire::DecodedFrame, bool> Read(Encrypter& cipher) {
    // The read may run past the delimiter, and the surplus stays in buffer_ for the next call. The
    // count n includes the delimiter, hence the n - 1 below.
    std::size_t n = asio::read_until(socket_, buffer_, static_cast<char>(kavora::wire::FrameDelimiter));
    std::string frame(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n - 1);
    buffer_.consume(n);
    // Looked at before decoding, since the decoded frame is returned without this marker test. The
    // cast keeps a byte of 0x80 or more from comparing as negative.
    bool encrypted = !frame.empty() && static_cast<uint8_t>(frame[0]) == kavora::wire::EncryptedMarker;
    return {kavora::wire::DecodeFrame(frame, cipher), encrypted};
  }
  void Close() { socket_.close(); }

 private:
  // Declared first because the acceptor and the socket are built on it and must be destroyed
  // before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_{io_};
  asio::streambuf buffer_;
};

std::shared_ptr<const kavora::client::RsaKeyPair> TestKey() {
  // Generating an RSA key is slow, so one pair is made on first use and shared by the tests.
  static const auto key = kavora::client::RsaKeyPair::Generate(2048);
  return key;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.Connect("127.0.0.1", peer_.Port());
    peer_.Accept();
  }
  Peer peer_;
  Client client_{TestKey()};
};

TEST_F(ClientTest, ReceiveCutsTheStreamIntoFramesWhereverTheReadsEnd) {
  // The text holds 0x7E, the byte also written between frames below, so it comes back whole only
  // if the encoding keeps it from ending the frame.
  const std::string stuffed = std::string("\x7E\x7D", 2) + "x";
  const std::string large(300, 'z');  // goes compressed
  const std::string second = kavora::wire::EncodeFrame(number::Stage, kavora::wire::EncodeString(stuffed), nullptr);
  // One write carries a whole frame, two bare 0x7E bytes that must not surface as commands, and
  // the first three bytes of the next frame.
  peer_.Write(kavora::wire::EncodeFrame(number::Welcome, {}, nullptr) + "\x7E\x7E" + second.substr(0, 3));
  auto first = client_.Receive(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header, number::Welcome);
  EXPECT_EQ(client_.Receive(50ms), std::nullopt) << "half a frame is not a command";

  // Completes the frame begun earlier, so the client must have kept its three bytes across the
  // timeout. The second frame may arrive in the same read and must wait its turn.
  peer_.Write(second.substr(3) + kavora::wire::EncodeFrame(number::UserChanges, large, nullptr));
  auto stage = client_.Receive(5s);
  ASSERT_TRUE(stage);
  EXPECT_EQ(kavora::client::ParseStage(stage->body), stuffed);
  auto big = client_.Receive(5s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, large);
  EXPECT_FALSE(big->encrypted);

  peer_.Close();
  // An ended connection throws, while a mere timeout returns nullopt, so a caller can tell the two
  // apart.
  EXPECT_THROW(client_.Receive(5s), kavora::client::ConnectionClosed);
}

// A zero timeout only polls the socket; it must still take everything that
// has arrived, and see the end of the connection.
TEST_F(ClientTest, ReceiveWithNoTimeTakesWhatHasArrived) {
  EXPECT_EQ(client_.Receive(0ms), std::nullopt);
  const std::string second = kavora::wire::EncodeFrame(number::Stage, kavora::wire::EncodeString("stage:X"), nullptr);
  // On loopback the bytes are in the client's socket once the write returns.
  peer_.Write(kavora::wire::EncodeFrame(number::Welcome, {}, nullptr) + second + second.substr(0, 2));
  auto first = client_.Receive(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header, number::Welcome);
  auto stage = client_.Receive(0ms);
  ASSERT_TRUE(stage);
  EXPECT_EQ(kavora::client::ParseStage(stage->body), "stage:X");
  EXPECT_EQ(client_.Receive(0ms), std::nullopt) << "half a frame is not a command";

  // The first two bytes were taken in by the poll that returned nothing; only the remainder is
  // sent now.
  peer_.Write(second.substr(2));
  auto rest = client_.Receive(0ms);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->header, number::Stage);
  peer_.Close();
  EXPECT_THROW(client_.Receive(0ms), kavora::client::ConnectionClosed);
}

TEST_F(ClientTest, ExpectSetsOtherCommandsAsideInOrder) {
  peer_.Send(number::UserRevision, kavora::wire::Encode(uint32_t{1}, uint32_t{4}));
  peer_.Send(number::UserState, kavora::wire::Encode(uint32_t{2}, uint16_t{1}, uint16_t{2}, uint16_t{3}, uint8_t{4},
                                                uint8_t{5}));
  peer_.Send(number::Stage, kavora::wire::EncodeString("stage:X"));

  // Expect passes over the two earlier commands but keeps them, and the Receive calls below hand
  // them out in arrival order.
  EXPECT_EQ(kavora::client::ParseStage(client_.Expect(number::Stage, 5s).body), "stage:X");
  EXPECT_EQ(client_.Receive(1s)->header, number::UserRevision);
  auto state = kavora::client::UserStateMsg::Parse(client_.Receive(1s)->body);
  EXPECT_EQ(state.userId, 2u);
  EXPECT_EQ(state.e, 5);
  // Nothing is left to match, and here a timeout throws, unlike in Receive.
  EXPECT_THROW(client_.Expect(number::CipherOn, 100ms), ClientError);
}

TEST_F(ClientTest, AnEncipheredFrameBeforeTheKeyIsAnError) {
  // This cipher has exchanged no key with the client, which must refuse the frame instead of
  // handing on unreadable bytes.
  Encrypter server;
  peer_.Send(number::Stage, kavora::wire::EncodeString("x"), &server);
  EXPECT_THROW(client_.Receive(5s), ClientError);
}

// Plays the server's side of the login; returns what the client sent enciphered after it.
struct ScriptedLogin {
  static const Signature& ServerKey() {
    // One signing key serves all scripts, so a test can take the public half from here while the
    // server thread signs. Initialization of a local static is thread-safe.
    static const Signature signature;
    return signature;
  }

  static void Run(Peer& peer, bool tamperSignature, std::string& afterLogin) {
    // Runs as a thread's body, where an escaping exception would terminate the whole test program.
    try {
      Play(peer, tamperSignature, afterLogin);
    } catch (const std::exception&) {
      // The client hung up; what it got so far is what the test checks.
    }
  }

  // Follows one fixed exchange: welcome, login, no account, registration, key blob, stage request,
  // then the switch to enciphered frames. An unexpected command ends it early, leaving afterLogin
  // as it stood.
  static void Play(Peer& peer, bool tamperSignature, std::string& afterLogin) {
    Encrypter cipher;
    peer.Send(number::Welcome, {});
    auto [login, loginEnciphered] = peer.Read(cipher);
    std::string key;
    uint16_t version = 0, udpPort = 0;
    kavora::wire::Decode(login.body, key, version, udpPort);
    // 4321 is the port the tests put in their login options, so this also checks that the option
    // reaches the wire.
    if (login.header != number::Login || version != 2 || udpPort != 4321) return;
    peer.Send(number::NoAccount, {});
    auto [registration, registerEnciphered] = peer.Read(cipher);
    if (registration.header != number::Register) return;
    // The registration body supplies the client's key and must be loaded before the key blob is
    // made.
    cipher.LoadPeerKey(registration.body);
    std::string blob = cipher.MakeKeyBlob();
    std::string signature = ServerKey().Sign(blob);
    // Flipping one bit keeps the length, so only verifying the signature can reveal the change.
    if (tamperSignature) signature[10] ^= 1;
    peer.Send(number::LoginAccepted, kavora::wire::Encode(blob, signature, uint32_t{7}));
    auto [stageRequest, stageEnciphered] = peer.Read(cipher);
    // Reached only if the client sent another frame after LoginAccepted. A refused login must
    // therefore leave the string empty.
    afterLogin = "(a frame after LoginAccepted)";
    if (stageRequest.header != number::StageRequest) return;
    peer.Send(number::Stage, kavora::wire::EncodeString("stage:Scripted"));
    peer.Send(number::CipherOn, {});
    peer.Send(number::UserRevision, kavora::wire::Encode(uint32_t{7}, uint32_t{4}), &cipher);
    auto [next, nextEnciphered] = peer.Read(cipher);
    // A plain frame or another command yields an empty string, which fails the successful tests'
    // comparison.
    afterLogin = nextEnciphered && next.header == number::UserChangesRequest ? next.body : std::string();
  }
};

TEST_F(ClientTest, LoginSequenceOpensTheKeyBlobAndEnciphersBothWays) {
  std::string afterLogin;
  std::thread server([&] { ScriptedLogin::Run(peer_, false, afterLogin); });
  kavora::client::LoginOptions options;
  options.udpPort = 4321;
  options.serverPublicKeyDer = ScriptedLogin::ServerKey().PublicKeyDer();
  uint32_t id = 0;
  // The macro has its own scope, so id is declared outside it.
  EXPECT_NO_THROW(id = client_.LoginSequence(options));
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(client_.Stage(), "stage:Scripted");

  auto revision = client_.Receive(5s);
  ASSERT_TRUE(revision);
  EXPECT_TRUE(revision->encrypted);
  EXPECT_EQ(kavora::client::UserRevisionMsg::Parse(revision->body).revision, 4u);
  // The script is blocked reading this frame, so it must be sent before the join. Joining also
  // makes afterLogin ready to read.
  client_.UserChangesRequest(7, 0);
  server.join();
  EXPECT_EQ(afterLogin, kavora::wire::Encode(uint32_t{7}, uint32_t{0}));
}

// A pinned key decides before the key blob is opened: a server signing with
// another key gets no further frame, and the client takes no key from it.
TEST(ClientPinTest, APinnedServerKeyDecidesTheLogin) {
  // The script never signs with this key, so pinning it makes that server the wrong one.
  static const Signature otherServer;
  struct Case {
    const char* name;
    const Signature* pinned;  // nullptr: nothing pinned
    bool logsIn;
  };
  for (const Case& c : {Case{"right key", &ScriptedLogin::ServerKey(), true}, Case{"wrong key", &otherServer, false},
                        Case{"no pin", nullptr, true}}) {
    SCOPED_TRACE(c.name);
    Peer peer;
    Client client{TestKey()};
    client.Connect("127.0.0.1", peer.Port());
    peer.Accept();
    if (c.pinned) client.PinServerKey(c.pinned->PublicKeyDer());
    std::string afterLogin;
    std::thread server([&] { ScriptedLogin::Run(peer, false, afterLogin); });
    kavora::client::LoginOptions options;
    // No public key is set in the options, which leaves the decision to the pin alone.
    options.udpPort = 4321;
    if (c.logsIn) {
      EXPECT_EQ(client.LoginSequence(options), 7u);
      client.UserChangesRequest(7, 0);
      server.join();
      EXPECT_EQ(afterLogin, kavora::wire::Encode(uint32_t{7}, uint32_t{0}));
      continue;
    }
    try {
      client.LoginSequence(options);
      ADD_FAILURE() << "a key blob signed by another server was taken";
    } catch (const ClientError& e) {
      // A ClientError could have other causes; the pinned key's fingerprint in the text shows that
      // the pin caused this one.
      EXPECT_NE(std::string(e.what()).find("pinned server key (SHA-256 fingerprint " +
                                           kavora::client::ServerKeyFingerprint(otherServer.PublicKeyDer())),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(client.HasKey());
    // Closing ends the script's blocking read with an exception that Run swallows. Without it the
    // join could wait forever.
    client.Close();
    server.join();
    EXPECT_EQ(afterLogin, "") << "the client sent a frame after the refused LoginAccepted";
  }
}

TEST_F(ClientTest, PinServerKeyRefusesBytesThatAreNoPublicKey) {
  EXPECT_THROW(client_.PinServerKey("not a key"), ClientError);
  // The refused bytes must not remain behind as a pin.
  EXPECT_EQ(client_.PinnedServerKey(), "");
}

TEST_F(ClientTest, LoginSequenceRefusesABadSignature) {
  std::string unused;
  std::thread server([&] { ScriptedLogin::Run(peer_, true, unused); });
  kavora::client::LoginOptions options;
  options.udpPort = 4321;
  // The right key is given, so the flipped bit is the only reason to refuse.
  options.serverPublicKeyDer = ScriptedLogin::ServerKey().PublicKeyDer();
  try {
    client_.LoginSequence(options);
    ADD_FAILURE() << "a tampered signature was accepted";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("signature"), std::string::npos) << e.what();
  }
  // The client's close ends the peer's blocking read; the peer's socket is
  // closed only once that thread is done with it.
  client_.Close();
  server.join();
  peer_.Close();
}

TEST(ChangeRecordTest, ReadsEveryKnownKeyAndRefusesTheRest) {
  using kavora::wire::Encode;
  // After the 32-bit user and revision come 16-bit keys, each fixing its value's type: a byte for
  // 2, a 16-bit number for 241, strings for the others.
  const std::string full = Encode(uint32_t{3}, uint32_t{9}, uint16_t{2}, uint8_t{1}, uint16_t{163}, "bob",
                                  uint16_t{164}, std::string(20, 't'), uint16_t{165}, "hi", uint16_t{240},
                                  "127.0.0.1", uint16_t{241}, uint16_t{5000});
  kavora::client::ChangeRecord record = kavora::client::ChangeRecord::Parse(full);
  EXPECT_EQ(record.userId, 3u);
  EXPECT_EQ(record.revision, 9u);
  EXPECT_EQ(record.online, 1);
  EXPECT_EQ(record.name, "bob");
  EXPECT_EQ(record.trip, std::string(20, 't'));
  EXPECT_EQ(record.text, "hi");
  EXPECT_EQ(record.address, "127.0.0.1");
  EXPECT_EQ(record.udpPort, 5000);

  // Each body breaks off or goes wrong at a different point. The second announces 9 string bytes
  // but carries 3; its append count of 7 is the 4-byte length plus "abc".
  const std::string bad[] = {
      Encode(uint32_t{3}, uint32_t{9}, uint16_t{1}, "key"),  // a key that never travels
      Encode(uint32_t{3}, uint32_t{9}, uint16_t{163}).append("\0\0\0\x09" "abc", 7),  // string cut short
      Encode(uint32_t{3}, uint32_t{9}, uint8_t{0}),  // half a key
      std::string("\0\0\0", 3),
  };
  for (const std::string& body : bad) {
    EXPECT_THROW(kavora::client::ChangeRecord::Parse(body), ClientError);
  }
}

TEST(ProfileRecordTest, FieldsAreSixteenBitKeysWithStrings) {
  auto record = kavora::client::ProfileRecord().Name("ab").BareKey(100).Text("c");
  // Name takes 2 + 4 + 2 bytes, the bare key 2 and Text 2 + 4 + 1, which makes 17. The count is
  // explicit because of the zero bytes, and the literal is split so that "ab" does not join the
  // hex escape.
  EXPECT_EQ(record.Bytes(), std::string("\x00\xA3\x00\x00\x00\x02" "ab" "\x00\x64" "\x00\xA5\x00\x00\x00\x01" "c", 17));
}

}  // namespace
