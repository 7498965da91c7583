#include <kavora/base/Clock.h>
#include <kavora/base/Metrics.h>
#include <kavora/crypto/Encrypter.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Frame.h>
#include <kavora/transport/Limits.h>
#include <kavora/transport/ReceiveLimits.h>
#include <kavora/transport/Session.h>
#include <kavora/transport/SessionRegistry.h>
#include <kavora/transport/WriteBudget.h>
#include <kavora/transport/WriteFlusher.h>
#include "support/LogCapture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;

namespace kavora::transport {
namespace {

using boost::asio::ip::tcp;

// The derived part the server defines, reduced to what reading needs.
class LoopbackSession : public Session {
 public:
  using Session::Session;
  void Start() override {
    SetAlive();
    SetRemoteAddress(Socket().remote_endpoint().address().to_string());
    StartReading();
  }
};

const std::string Stuffable = "x\x7E\x7D\x7E";

std::string RandomBytes(std::size_t n, unsigned seed = 3) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// A started session on one end of a loopback connection and a blocking peer
// socket on the other. The session's loop runs only inside RunUntil.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    session_ = std::make_shared<LoopbackSession>(io_, limits_);
    peer_.connect(acceptor.local_endpoint());
    acceptor.accept(session_->Socket());
    session_->SetHandler(std::make_shared<Session::Handler>([this](ConnectionEvent event) {
      if (event.kind == ConnectionEvent::Kind::Command) {
        received_.push_back(event.command);
        senders_.push_back(event.session);
      }
      if (event.kind == ConnectionEvent::Kind::Closed) closes_.push_back(event);
    }));
    session_->Start();
  }

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Lets whatever is ready run, for checks that something did not happen.
  void RunBriefly() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) io_.run_one_for(std::chrono::milliseconds(10));
  }

  // Writes while the loop runs, so large writes cannot stall on full buffers.
  void PeerWrite(const std::string& bytes) {
    bool done = false;
    boost::asio::async_write(peer_, boost::asio::buffer(bytes), [&](const boost::system::error_code& error, std::size_t) {
      EXPECT_FALSE(error) << error.message();
      done = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }, std::chrono::seconds(20)));
  }

  // The next raw frame (stuffed, without its delimiter) the peer receives;
  // the loop runs meanwhile so that the session can go on writing.
  std::string PeerReadRaw() {
    bool done = false;
    std::size_t length = 0;
    boost::asio::async_read_until(peer_, peerBuffer_, static_cast<char>(FrameDelimiter),
                                  [&](const boost::system::error_code& error, std::size_t n) {
                                    EXPECT_FALSE(error) << error.message();
                                    length = n;
                                    done = true;
                                  });
    EXPECT_TRUE(RunUntil([&] { return done; }));
    std::string frame(static_cast<const char*>(peerBuffer_.data().data()), length == 0 ? 0 : length - 1);
    peerBuffer_.consume(length);
    return frame;
  }
  // The same decoded with the peer's own incoming stream.
  DecodedFrame PeerRead() { return DecodeFrame(PeerReadRaw(), peerCipher()); }

  Encrypter& peerCipher() {
    if (!peerCipher_) peerCipher_ = std::make_unique<Encrypter>(session_->Cipher().KeyMaterial());
    return *peerCipher_;
  }

  // Runs the job as a handler on the loop, as the server's senders run.
  void OnLoop(const std::function<void()>& job) {
    bool done = false;
    boost::asio::post(io_, [&] {
      job();
      done = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }));
  }

  const std::vector<ConnectionEvent>& Closes() const { return closes_; }

  LogCapture log_;
  // Receive limits for the session, set before SetUp; none by default.
  std::shared_ptr<const ReceiveLimits> limits_;
  boost::asio::io_context io_;
  tcp::socket peer_{io_};
  boost::asio::streambuf peerBuffer_;
  std::unique_ptr<Encrypter> peerCipher_;
  std::shared_ptr<LoopbackSession> session_;
  std::vector<Command> received_;
  // The connection each command came from, beside it.
  std::vector<std::weak_ptr<Session>> senders_;
  std::vector<ConnectionEvent> closes_;
};

TEST_F(SessionTest, JoinedAndSplitFramesArriveInOrder) {
  EXPECT_EQ(session_->RemoteAddress(), "127.0.0.1");
  const std::string c = EncodeFrame(19, std::string(300, 'c'), nullptr);
  PeerWrite(EncodeFrame(7, "a", nullptr) + EncodeFrame(8, Stuffable, nullptr) + c.substr(0, 5));
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 2; }));
  RunBriefly();
  ASSERT_EQ(received_.size(), 2u);  // the third frame is still incomplete

  PeerWrite(c.substr(5));
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 3; }));
  EXPECT_EQ(received_[0].Header(), 7);
  EXPECT_EQ(received_[0].Body(), "a");
  EXPECT_EQ(received_[1].Header(), 8);
  EXPECT_EQ(received_[1].Body(), Stuffable);
  EXPECT_EQ(received_[2].Header(), 19);
  EXPECT_EQ(received_[2].Body(), std::string(300, 'c'));
  EXPECT_EQ(senders_[2].lock(), session_);
}

TEST_F(SessionTest, FramesLeftInTheBufferArriveWithoutMoreBytesFromThePeer) {
  // One write of more frames than one read hands on: the socket is empty
  // after the first read, and the rest must not wait for its readiness.
  std::string joined;
  for (int i = 0; i < 9; ++i) joined += EncodeFrame(30 + i, std::string(i, 'x'), nullptr);
  PeerWrite(joined);
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 9; }));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(received_[i].Header(), 30 + i);
}

TEST_F(SessionTest, EmptyAndUndecodableFramesLogOneErrorEachAndReadingGoesOn) {
  struct Case {
    std::string wire;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"\x7E\x7E", {"ERROR: Too short data", "ERROR: Too short data"}},
      {"\x7D\x7E", {"ERROR: Frame is empty after unstuffing"}},
      {"\xF1\x7E", {"ERROR: Enciphered frame has no payload after its marker"}},
      {std::string("\xF0\x00\x7E", 3), {"ERROR: Compressed frame of 2 bytes is shorter than its 3-byte prefix"}},
      {std::string("\xF0\x00\x09\x50hello\x7E", 10),
       {"ERROR: Compressed block does not decompress to the announced 9 bytes"}},
  };
  for (const auto& c : cases) {
    const std::size_t before = log_.Lines().size();
    received_.clear();
    PeerWrite(c.wire + EncodeFrame(12, "next", nullptr));
    ASSERT_TRUE(RunUntil([&] { return received_.size() == 1; }));
    EXPECT_EQ(received_[0].Header(), 12);
    const auto lines = log_.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.errors);
  }
  EXPECT_TRUE(session_->IsAlive());
}

TEST_F(SessionTest, SentFramesReachThePeerWholeAndInOrder) {
  // Sizes around the compression threshold and one over the 16-bit length.
  const std::vector<std::size_t> sizes = {0, 1, 99, 100, 1000, 70000, 5, 40000, 2};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    session_->Send(Command(static_cast<int32_t>(i), std::string(sizes[i], static_cast<char>(0x7C + i % 3))));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const DecodedFrame frame = PeerRead();
    EXPECT_EQ(frame.header, static_cast<int32_t>(i));
    EXPECT_EQ(frame.body, std::string(sizes[i], static_cast<char>(0x7C + i % 3)));
  }
  ASSERT_TRUE(RunUntil([&] { return session_->QueuedBytes() == 0; }));
  // Sent from off the loop, so encoded on it; counted when encoded.
  EXPECT_GT(session_->SendRate(), 0.0);
}

TEST_F(SessionTest, BroadcastFramesKeepSendOrderAndTheCipherStreamAcrossBatches) {
  // Broadcasts over more than two batches, direct sends and a payload too big
  // to batch between them, encryption turned on and the user changed midway:
  // every frame in send order, plain or enciphered as it was when sent, on one
  // stream, and only those that reached the user the session had then.
  struct Sent {
    std::string body;
    bool enciphered;
  };
  std::vector<Sent> sent;
  bool encrypted = false;
  SessionRegistry registry(io_);
  registry.Join(session_);
  LoopbackSession sender(io_);
  sender.SetUserId(5);
  const uint64_t delaysBefore = base::Metrics::Instance().relayDelays.Count();
  OnLoop([&] {
    for (std::size_t i = 0; i < 2 * BroadcastLog::MaxEntries + 5; ++i) {
      if (i == 10) {
        session_->EnableEncryption();
        encrypted = true;
      }
      // Its own user's broadcasts do not reach it.
      if (i == 100) session_->SetUserId(5);
      if (i == 150) session_->SetUserId(6);
      std::string body =
          i == 70 ? std::string(3 * BroadcastLog::MaxPayloadBytes, 'x') : "state " + std::to_string(i);
      if (i % 2 == 0) {
        registry.SendToAll(Command(6, body));
        sent.push_back({body, encrypted});
      } else {
        registry.SendToOthers(Command(6, body), sender);
        if (session_->User() != 5) sent.push_back({body, encrypted});
      }
      if (i % 7 == 0) {
        session_->Send(Command(9, "reply " + std::to_string(i)));
        sent.push_back({"reply " + std::to_string(i), encrypted});
      }
    }
  });
  for (const Sent& expected : sent) {
    const std::string raw = PeerReadRaw();
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(static_cast<uint8_t>(raw[0]) == EncryptedMarker, expected.enciphered) << expected.body;
    EXPECT_EQ(DecodeFrame(raw, peerCipher()).body, expected.body);
  }
  // Each broadcast's relay delay is counted once, in whichever batch (a
  // full log's or the tick's) encoded it. (The long body compresses to a
  // payload the log takes.)
  uint64_t delays = 0;
  OnLoop([&] { delays = base::Metrics::Instance().relayDelays.Count() - delaysBefore; });
  EXPECT_EQ(delays, 2 * BroadcastLog::MaxEntries + 5);
}

// With relay threads sharing the batches, each receiver still gets every
// frame in send order, with the user and the cipher it had when the frame was
// sent: broadcasts over two batches, direct sends between them, and users
// and ciphers changing midway on some receivers and not on others.
TEST_F(SessionTest, RelayThreadsKeepEachReceiversOrderUserAndCipher) {
  constexpr int Threads = 3;
  constexpr int Receivers = Threads * static_cast<int>(WriteFlusher::MinSendersPerThread);
  WriteFlusher& flusher = boost::asio::use_service<WriteFlusher>(io_);
  flusher.SetRelayThreads(Threads);
  tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  SessionRegistry registry(io_);
  std::vector<std::shared_ptr<LoopbackSession>> receivers;
  std::vector<std::unique_ptr<tcp::socket>> peers;
  for (int r = 0; r < Receivers; ++r) {
    receivers.push_back(std::make_shared<LoopbackSession>(io_));
    peers.push_back(std::make_unique<tcp::socket>(io_));
    peers.back()->connect(acceptor.local_endpoint());
    acceptor.accept(receivers.back()->Socket());
    receivers.back()->SetHandler(std::make_shared<Session::Handler>([](ConnectionEvent) {}));
    receivers.back()->Start();
    registry.Join(receivers.back());
  }
  struct Sent {
    std::string body;
    bool enciphered;
  };
  std::vector<std::vector<Sent>> sent(Receivers);
  std::vector<bool> encrypted(Receivers, false);
  LoopbackSession sender(io_);
  sender.SetUserId(5);
  OnLoop([&] {
    for (std::size_t i = 0; i < BroadcastLog::MaxEntries + 40; ++i) {
      for (int r = 0; r < Receivers; ++r) {
        if (i == 10 && r % 2 == 0) {
          receivers[r]->EnableEncryption();
          encrypted[r] = true;
        }
        if (i == 100 && r % 3 == 0) receivers[r]->SetUserId(5);
        if (i == 200 && r % 3 == 0) receivers[r]->SetUserId(6);
      }
      const std::string body = "state " + std::to_string(i);
      if (i % 2 == 0) {
        registry.SendToAll(Command(6, body));
      } else {
        registry.SendToOthers(Command(6, body), sender);
      }
      for (int r = 0; r < Receivers; ++r) {
        if (i % 2 == 0 || receivers[r]->User() != 5) sent[r].push_back({body, encrypted[r]});
      }
      const int direct = static_cast<int>(i) % Receivers;
      receivers[direct]->Send(Command(9, "reply " + std::to_string(i)));
      sent[direct].push_back({"reply " + std::to_string(i), encrypted[direct]});
    }
  });

  for (int r = 0; r < Receivers; ++r) {
    Encrypter cipher(receivers[r]->Cipher().KeyMaterial());
    boost::asio::streambuf buffer;
    for (const Sent& expected : sent[r]) {
      bool done = false;
      std::size_t length = 0;
      boost::asio::async_read_until(*peers[r], buffer, static_cast<char>(FrameDelimiter),
                                    [&](const boost::system::error_code& error, std::size_t n) {
                                      ASSERT_FALSE(error) << error.message();
                                      length = n;
                                      done = true;
                                    });
      ASSERT_TRUE(RunUntil([&] { return done; }));
      const std::string raw(static_cast<const char*>(buffer.data().data()), length - 1);
      buffer.consume(length);
      ASSERT_EQ(static_cast<uint8_t>(raw[0]) == EncryptedMarker, expected.enciphered) << r << ": " << expected.body;
      ASSERT_EQ(DecodeFrame(raw, cipher).body, expected.body) << "receiver " << r;
    }
  }
  EXPECT_GT(flusher.SharedBatches(), 0u);
  EXPECT_TRUE(Closes().empty());
}

TEST_F(SessionTest, FramesSentOnTheLoopLeaveAfterTheHandlerInOneWrite) {
  session_->EnableEncryption();
  std::size_t availableInside = 1;
  std::size_t queued = 0;
  OnLoop([&] {
    for (int i = 0; i < 10; ++i) session_->Send(Command(6, "state " + std::to_string(i)));
    availableInside = peer_.available();
    queued = session_->QueuedBytes();
  });
  EXPECT_EQ(availableInside, 0u);
  ASSERT_GT(queued, 0u);
  // One flush takes every frame queued before it ran.
  io_.run_one();
  EXPECT_EQ(peer_.available(), queued);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(PeerRead().body, "state " + std::to_string(i));
  ASSERT_TRUE(RunUntil([&] { return session_->QueuedBytes() == 0; }));
}

// A send from off the loop is decided on the loop, where it lands among the
// loop's own sends: the switch to encryption and a broadcast logged after it
// cannot put an enciphered frame before the plain CipherOn.
TEST_F(SessionTest, ASendFromOffTheLoopCannotReorderTheSwitchToEncryption) {
  SessionRegistry registry(io_);
  registry.Join(session_);
  // The loop runs the login step first, then the off-loop send, then a
  // broadcast; nothing runs until the loop does.
  boost::asio::post(io_, [this] {
    session_->Send(Command(18, "stage"));
    session_->Send(Command(3, ""));
    session_->EnableEncryption();
  });
  session_->Send(Command(6, "off the loop"));
  boost::asio::post(io_, [&] { registry.SendToAll(Command(6, "broadcast")); });

  bool cipherOn = false;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    const std::string raw = PeerReadRaw();
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(static_cast<uint8_t>(raw[0]) == EncryptedMarker, cipherOn) << "frame " << i;
    const DecodedFrame frame = DecodeFrame(raw, peerCipher());
    if (frame.header == 3) cipherOn = true;
    bodies.push_back(frame.body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"stage", "", "off the loop", "broadcast"}));
}

TEST_F(SessionTest, EncryptionAppliesToFramesEncodedAfterItIsOn) {
  OnLoop([&] {
    session_->Send(Command(18, "stage"));
    session_->EnableEncryption();
    session_->Send(Command(6, "state"));
    session_->Send(Command(11, std::string(500, 'u')));  // compressed, then enciphered
  });

  const std::string first = PeerReadRaw();
  const std::string second = PeerReadRaw();
  const std::string third = PeerReadRaw();
  EXPECT_NE(static_cast<uint8_t>(Unescape(first)[0]), EncryptedMarker);
  EXPECT_EQ(static_cast<uint8_t>(Unescape(second)[0]), EncryptedMarker);
  EXPECT_EQ(DecodeFrame(first, peerCipher()).body, "stage");
  EXPECT_EQ(DecodeFrame(second, peerCipher()).body, "state");
  EXPECT_EQ(DecodeFrame(third, peerCipher()).body, std::string(500, 'u'));
}

TEST_F(SessionTest, EncipheredFramesFromThePeerAreDecipheredWhetherOrNotEncryptionIsOn) {
  Encrypter peerOut(session_->Cipher().KeyMaterial());
  // The third frame continues the first one's stream mid-block.
  std::string wire = EncodeFrame(8, "login", &peerOut);
  wire += EncodeFrame(7, "plain", nullptr);
  wire += EncodeFrame(20, std::string(300, '{'), &peerOut);
  PeerWrite(wire);
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 3; }));
  EXPECT_EQ(received_[0].Body(), "login");
  EXPECT_EQ(received_[1].Body(), "plain");
  EXPECT_EQ(received_[2].Body(), std::string(300, '{'));
}

class SessionCloseTest : public SessionTest, public ::testing::WithParamInterface<UserId> {};

TEST_P(SessionCloseTest, EndOfStreamDeliversOneCloseWithTheUserId) {
  const UserId userId = GetParam();
  session_->SetUserId(userId);
  peer_.close();
  ASSERT_TRUE(RunUntil([&] { return !Closes().empty(); }));
  EXPECT_FALSE(session_->IsAlive());
  // A second failure delivers nothing.
  session_->Close();
  RunBriefly();
  ASSERT_EQ(Closes().size(), 1u);
  EXPECT_EQ(Closes()[0].userId, userId);
  EXPECT_EQ(Closes()[0].session.lock(), session_);
}

INSTANTIATE_TEST_SUITE_P(UserIds, SessionCloseTest, ::testing::Values(UserId{0}, UserId{5}, UserId{0x80000000u}));

TEST_F(SessionTest, CloseAbortsReadingWithOneClose) {
  session_->SetUserId(7);
  session_->Close();
  ASSERT_TRUE(RunUntil([&] { return !Closes().empty(); }));
  // Sends to an ended session are still encoded; they go nowhere.
  session_->Send(Command(13, "late"));
  RunBriefly();
  EXPECT_EQ(Closes().size(), 1u);
  boost::system::error_code error;
  char byte;
  peer_.read_some(boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, boost::asio::error::eof);
}

TEST_F(SessionTest, ReadBufferLimit) {
  // A run of exactly the limit may still end with its delimiter...
  PeerWrite(std::string(MaxReadBufferBytes, 'a') + "\x7E");
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(received_[0].Body().size(), MaxReadBufferBytes - 1);

  // ...one byte more without one ends the connection.
  PeerWrite(std::string(MaxReadBufferBytes + 1, 'b'));
  ASSERT_TRUE(RunUntil([&] { return !Closes().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(log_.Count("ERROR: Read buffer of 127.0.0.1 holds more than 1048576 bytes without a frame delimiter"),
            1);
  EXPECT_EQ(Closes().size(), 1u);
  boost::system::error_code error;
  std::array<char, 256> sink;
  while (!error) peer_.read_some(boost::asio::buffer(sink), error);
  EXPECT_TRUE(error == boost::asio::error::eof || error == boost::asio::error::connection_reset) << error.message();
}

TEST_F(SessionTest, WriteQueueLimitEndsASessionWhosePeerStopsReading) {
  // Incompressible megabyte frames; the peer never reads.
  const std::string body = RandomBytes(1 << 20);
  for (int i = 0; i < 64 && Closes().empty(); ++i) {
    session_->Send(Command(11, body));
    io_.poll();
  }
  ASSERT_TRUE(RunUntil([&] { return !Closes().empty(); }));
  EXPECT_EQ(log_.Count("ERROR: Write queue of 127.0.0.1 would exceed 16777216 bytes; peer is not reading"), 1);
  EXPECT_LE(session_->QueuedBytes(), MaxQueuedWriteBytes);
  RunBriefly();
  EXPECT_EQ(Closes().size(), 1u);
}

TEST_F(SessionTest, NothingSentAfterAFrameDroppedForTheQueueLimitReachesThePeer) {
  session_->EnableEncryption();
  const std::string body = RandomBytes(1 << 20);
  int sent = 0;
  std::size_t queued = 0;
  OnLoop([&] {
    // Until one no longer fits; the small one after it would, but must not go out.
    for (; sent < 64; ++sent) {
      queued = session_->QueuedBytes();
      session_->Send(Command(11, body));
      if (session_->QueuedBytes() == queued) break;
    }
    session_->Send(Command(13, "after"));
  });
  ASSERT_GT(sent, 0);
  ASSERT_LT(sent, 64);
  EXPECT_EQ(session_->QueuedBytes(), queued);

  // At most whole frames in order (none when the limit was hit before the
  // first write), then the end of the stream; never the small frame.
  int whole = 0;
  for (;;) {
    bool done = false;
    boost::system::error_code error;
    std::size_t length = 0;
    boost::asio::async_read_until(peer_, peerBuffer_, static_cast<char>(FrameDelimiter),
                                  [&](const boost::system::error_code& e, std::size_t n) {
                                    error = e;
                                    length = n;
                                    done = true;
                                  });
    ASSERT_TRUE(RunUntil([&] { return done; }, std::chrono::seconds(20)));
    if (error) break;
    const std::string frame(static_cast<const char*>(peerBuffer_.data().data()), length - 1);
    peerBuffer_.consume(length);
    const DecodedFrame decoded = DecodeFrame(frame, peerCipher());
    ASSERT_EQ(decoded.header, 11);
    ASSERT_EQ(decoded.body, body);
    ++whole;
  }
  EXPECT_LE(whole, sent);
  EXPECT_EQ(Closes().size(), 1u);
  EXPECT_EQ(log_.Count("ERROR: Write queue of 127.0.0.1 would exceed 16777216 bytes; peer is not reading"), 1);
}

// Offered more than it can write, a relay pauses its logged-in readers rather
// than queue towards the budget, where connections are ended: the peer's next
// frame waits in TCP until the queues have drained below an eighth of the
// budget, and then arrives; the connection is never closed.
TEST_F(SessionTest, ReadingPausesOverAQuarterOfTheWriteBudgetAndResumesBelowAnEighth) {
  // One connection stands for many here: its whole queue counts.
  auto budget = std::make_shared<WriteBudget>(std::size_t{4} << 20, [] {}, std::size_t{4} << 20);
  session_->SetWriteBudget(budget);
  // Small socket buffers, so that the kernel cannot take the queue off the budget.
  session_->Socket().set_option(boost::asio::socket_base::send_buffer_size(32 * 1024));
  peer_.set_option(boost::asio::socket_base::receive_buffer_size(32 * 1024));
  session_->CompleteLogin();
  const std::string body = RandomBytes(64 * 1024);
  constexpr int Frames = 24;  // 1.5 MiB and more, queued within one turn
  OnLoop([&] {
    for (int i = 0; i < Frames; ++i) session_->Send(Command(11, body));
  });
  ASSERT_TRUE(budget->ReadsPaused());

  // The read armed before the pause completes, but its frames wait in the
  // buffer with the ones after them.
  PeerWrite(EncodeFrame(7, "first", nullptr));
  ASSERT_TRUE(RunUntil([&] { return budget->Parked() == 1; }));
  PeerWrite(EncodeFrame(8, "second", nullptr));
  RunBriefly();
  EXPECT_TRUE(received_.empty());

  for (int i = 0; i < Frames; ++i) ASSERT_EQ(PeerRead().body, body);
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 2; }));
  EXPECT_FALSE(budget->ReadsPaused());
  EXPECT_EQ(received_[0].Body(), "first");
  EXPECT_EQ(received_[1].Body(), "second");
  EXPECT_TRUE(Closes().empty());
}

// One peer that does not read counts towards the pause only up to its share:
// however much waits for it, the others are read on.
TEST_F(SessionTest, APeerThatDoesNotReadCannotPauseReadingAlone) {
  auto budget = std::make_shared<WriteBudget>(std::size_t{4} << 20, [] {});
  ASSERT_LE(WriteBudget::MaxLagShare, (std::size_t{4} << 20) / 4);
  session_->SetWriteBudget(budget);
  session_->CompleteLogin();
  session_->Socket().set_option(boost::asio::socket_base::send_buffer_size(32 * 1024));
  peer_.set_option(boost::asio::socket_base::receive_buffer_size(32 * 1024));
  const std::string body = RandomBytes(64 * 1024);
  OnLoop([&] {
    for (int i = 0; i < 40; ++i) session_->Send(Command(11, body));
  });
  ASSERT_GT(budget->Total(), (std::size_t{4} << 20) / 4);
  EXPECT_FALSE(budget->ReadsPaused());
  PeerWrite(EncodeFrame(7, "read on", nullptr));
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(budget->Parked(), 0u);
}

// A receiver that lags (its socket takes nothing, its queue long) gets each
// sender's newest state record, late but current: the records held back for
// it are superseded per sender, every
// other frame (broadcast or direct) arrives whole and in order, no record
// overtakes a frame sent before it, and the one cipher stream runs over all
// of it; once caught up, it gets every record again.
TEST_F(SessionTest, ALaggingReceiverGetsEachSendersNewestStateInOrderAndCatchesUp) {
  SessionRegistry registry(io_);
  registry.Join(session_);
  session_->SetUserId(1);
  session_->EnableEncryption();
  std::vector<std::unique_ptr<LoopbackSession>> senders;
  for (int k = 0; k < 3; ++k) {
    senders.push_back(std::make_unique<LoopbackSession>(io_));
    senders.back()->SetUserId(11 + k);
  }
  // What was sent, in order: state records carry their sender and number.
  struct Sent {
    bool state;
    int sender;
    std::string body;
  };
  std::vector<Sent> sent;
  const auto sendRound = [&](int count) {
    OnLoop([&] {
      for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(sent.size());
        if (i % 50 == 0) {
          registry.SendToAll(Command(13, "json " + n));
          sent.push_back({false, 0, "json " + n});
        } else if (i % 101 == 0) {
          session_->Send(Command(9, "reply " + n));
          sent.push_back({false, 0, "reply " + n});
        } else {
          const int k = i % 3;
          // Padded, so that a few thousand fill the sockets.
          registry.SendToOthersThrottled(Command(6, n + " " + std::string(200, 'p')), *senders[k]);
          sent.push_back({true, k, n});
        }
      }
    });
  };
  const auto superseded = [] { return Metrics::Read(Metrics::Instance().statesSuperseded); };
  const uint64_t supersededBefore = superseded();

  // A peer that reads nothing for a while: the first round fills its socket
  // and its queue past the bound, and once its writes show that the socket
  // takes nothing, the next round's records are held back for it.
  auto budget = std::make_shared<WriteBudget>(MaxTotalQueuedWriteBytes, [] {});
  session_->SetWriteBudget(budget);
  session_->Socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
  peer_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  sendRound(static_cast<int>(3 * StateLagRecords));
  ASSERT_TRUE(RunUntil([&] { return budget->LagBytes() == 0; }));
  ASSERT_GT(budget->Total(), 0u);
  sendRound(static_cast<int>(4 * StateLagRecords));
  std::size_t lastOther = 0;
  std::array<std::size_t, 3> lastState{};
  for (std::size_t i = 0; i < sent.size(); ++i) (sent[i].state ? lastState[sent[i].sender] : lastOther) = i;
  // Reads until every other frame and each sender's last record are in.
  std::size_t nextOther = 0;
  std::array<long, 3> seenState = {-1, -1, -1};
  std::size_t statesReceived = 0;
  const auto readUntil = [&](std::size_t otherEnd, const std::array<std::size_t, 3>& stateEnd) {
    const auto statesDue = [&] {
      for (std::size_t k = 0; k < seenState.size(); ++k) {
        if (seenState[k] < static_cast<long>(stateEnd[k])) return true;
      }
      return false;
    };
    while (nextOther <= otherEnd || statesDue()) {
      const std::string raw = PeerReadRaw();
      ASSERT_FALSE(raw.empty());
      ASSERT_EQ(static_cast<uint8_t>(raw[0]), EncryptedMarker);
      const DecodedFrame frame = DecodeFrame(raw, peerCipher());
      if (frame.header == 6) {
        const std::size_t index = std::stoul(frame.body);
        ASSERT_TRUE(sent[index].state);
        // Newer than the sender's last one, and behind every frame sent before it.
        ASSERT_GT(static_cast<long>(index), seenState[sent[index].sender]);
        seenState[sent[index].sender] = static_cast<long>(index);
        while (nextOther < sent.size() && sent[nextOther].state) ++nextOther;
        ASSERT_GT(nextOther, index) << "state " << index << " overtook " << sent[nextOther].body;
        ++statesReceived;
      } else {
        while (nextOther < sent.size() && sent[nextOther].state) ++nextOther;
        ASSERT_LT(nextOther, sent.size());
        ASSERT_EQ(frame.body, sent[nextOther].body);
        ++nextOther;
      }
    }
  };
  readUntil(lastOther, lastState);
  const std::size_t statesSent =
      static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.state; }));
  EXPECT_LT(statesReceived, statesSent);
  EXPECT_EQ(superseded() - supersededBefore, statesSent - statesReceived);

  // Caught up: a round within the bound arrives whole.
  ASSERT_TRUE(RunUntil([&] { return session_->QueuedBytes() == 0; }));
  const uint64_t supersededThen = superseded();
  const std::size_t roundStart = sent.size();
  statesReceived = 0;
  sendRound(200);
  for (std::size_t i = roundStart; i < sent.size(); ++i) (sent[i].state ? lastState[sent[i].sender] : lastOther) = i;
  readUntil(lastOther, lastState);
  EXPECT_EQ(statesReceived, static_cast<std::size_t>(std::count_if(sent.begin() + static_cast<std::ptrdiff_t>(roundStart),
                                                                   sent.end(), [](const Sent& s) { return s.state; })));
  EXPECT_EQ(superseded(), supersededThen);
  EXPECT_TRUE(Closes().empty());
}

// Peers whose sockets take nothing do not count towards the read pause: with
// their queues together far over the pause mark, a logged-in client is read
// on, and they stay connected, for their own limits to judge.
TEST_F(SessionTest, PeersThatDoNotReadDoNotPauseTheOthers) {
  // Pauses over 2 MiB of lag, each queue counting up to 512 KiB.
  auto budget = std::make_shared<WriteBudget>(std::size_t{8} << 20, [] {}, std::size_t{512} << 10);
  session_->SetWriteBudget(budget);
  session_->CompleteLogin();
  tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::vector<std::shared_ptr<LoopbackSession>> nonReaders;
  std::vector<std::unique_ptr<tcp::socket>> peers;
  bool nonReaderClosed = false;
  for (int i = 0; i < 6; ++i) {
    nonReaders.push_back(std::make_shared<LoopbackSession>(io_));
    peers.push_back(std::make_unique<tcp::socket>(io_));
    peers.back()->open(tcp::v4());
    peers.back()->set_option(boost::asio::socket_base::receive_buffer_size(4096));
    peers.back()->connect(acceptor.local_endpoint());
    acceptor.accept(nonReaders.back()->Socket());
    nonReaders.back()->Socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
    nonReaders.back()->SetHandler(std::make_shared<Session::Handler>([&](ConnectionEvent event) {
      if (event.kind == ConnectionEvent::Kind::Closed) nonReaderClosed = true;
    }));
    nonReaders.back()->Start();
    nonReaders.back()->SetWriteBudget(budget);
    nonReaders.back()->CompleteLogin();
  }
  const std::string body = RandomBytes(64 * 1024);
  OnLoop([&] {
    for (auto& nonReader : nonReaders) {
      for (int i = 0; i < 16; ++i) nonReader->Send(Command(11, body));
    }
  });
  // Queued within one turn, before any socket could be judged: the pause
  // begins, and ends once their writes show that they do not read.
  ASSERT_GT(budget->Total(), std::size_t{6} << 20);
  ASSERT_TRUE(RunUntil([&] { return !budget->ReadsPaused(); }, std::chrono::seconds(5)));
  PeerWrite(EncodeFrame(7, "read on", nullptr));
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 1; }));
  EXPECT_GT(budget->Total(), std::size_t{5} << 20);
  EXPECT_FALSE(budget->ReadsPaused());
  EXPECT_FALSE(nonReaderClosed);
  EXPECT_TRUE(Closes().empty());
}

// While the server holds a client's reads, no timer judges it: a client that
// keeps sending through a pause longer than its idle time is not closed, and
// the frames that waited count neither as idle time nor in its receive rate.
// Idle it is closed all the same once it is read again.
TEST_F(SessionTest, AnActiveClientUnderAPauseIsNotClosedAsIdle) {
  auto budget = std::make_shared<WriteBudget>(std::size_t{4} << 20, [] {});
  session_->SetWriteBudget(budget);
  session_->SetIdleTimeout(std::chrono::seconds(1));
  session_->CompleteLogin();
  // The server's own overload: many queues lagging together.
  budget->Lag(0, std::size_t{2} << 20);
  ASSERT_TRUE(budget->ReadsPaused());
  const std::string keepAlive = EncodeFrame(7, std::string(200, 'k'), nullptr);
  int sent = 0;
  const auto pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < pauseEnd) {
    PeerWrite(keepAlive);
    ++sent;
    RunUntil([] { return false; }, std::chrono::milliseconds(200));
  }
  EXPECT_LE(received_.size(), 1u);
  EXPECT_TRUE(Closes().empty());
  ASSERT_EQ(budget->Parked(), 1u);

  budget->Lag(std::size_t{2} << 20, 0);
  ASSERT_TRUE(RunUntil([&] { return received_.size() == static_cast<std::size_t>(sent); }));
  EXPECT_TRUE(Closes().empty());
  // At most the frame taken before the pause counts.
  EXPECT_LE(session_->ReceiveRate(), static_cast<double>(keepAlive.size()));
  ASSERT_TRUE(RunUntil([&] { return Closes().size() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(log_.Count("INFO: Idle for 1 s, closing: 127.0.0.1"), 1);
}

// A pause ends at its bound whatever the lag; the next one begins only after
// the lag has been below the resume mark.
TEST(WriteBudget, APauseEndsAtItsBoundAndTheNextWaitsForTheLagToFall) {
  WriteBudget budget(std::size_t{8} << 20, [] {});
  int pauses = 0;
  int resumed = 0;
  budget.OnPause([&] { ++pauses; });
  budget.Lag(0, std::size_t{3} << 20);
  ASSERT_TRUE(budget.ReadsPaused());
  budget.Park([&] { ++resumed; });
  budget.Park([&] { ++resumed; });
  EXPECT_EQ(pauses, 1);
  budget.EndPause();
  EXPECT_EQ(resumed, 2);
  EXPECT_FALSE(budget.ReadsPaused());
  budget.Lag(std::size_t{3} << 20, std::size_t{4} << 20);
  EXPECT_FALSE(budget.ReadsPaused());
  budget.Lag(std::size_t{4} << 20, std::size_t{2} << 20);
  EXPECT_FALSE(budget.ReadsPaused());
  budget.Lag(std::size_t{2} << 20, std::size_t{512} << 10);
  budget.Lag(std::size_t{512} << 10, std::size_t{3} << 20);
  EXPECT_TRUE(budget.ReadsPaused());
}

// A broadcast that reaches nobody waits for no batch: logged while nobody
// is connected, or to the others while only its sender is, it records no
// relay delay, however late the next batch ends.
TEST_F(SessionTest, ABroadcastWithNoReceiverRecordsNoRelayDelay) {
  SessionRegistry registry(io_);
  const auto delays = [] { return base::Metrics::Instance().relayDelays.Count(); };
  const uint64_t before = delays();
  OnLoop([&] { registry.SendToAll(Command(13, "nobody")); });
  session_->SetUserId(5);
  registry.Join(session_);
  OnLoop([&] { registry.SendToOthers(Command(6, "only its sender"), *session_); });
  RunBriefly();
  EXPECT_EQ(delays(), before);
  OnLoop([&] { registry.SendToAll(Command(13, "one receiver")); });
  EXPECT_EQ(PeerRead().body, "one receiver");
  ASSERT_TRUE(RunUntil([&] { return delays() == before + 1; }));
  RunBriefly();
  EXPECT_EQ(delays(), before + 1);
}

TEST_F(SessionTest, RatesCountFramesAndAYoungWindowCountsAsOneSecond) {
  const std::string frame = EncodeFrame(7, std::string(20, 's'), nullptr);
  PeerWrite(frame + frame);
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 2; }));
  // Stuffed length without the delimiter; construction was under a second
  // ago (two at the most on a slow machine).
  const double received = 2.0 * static_cast<double>(frame.size() - 1);
  EXPECT_GE(session_->ReceiveRate(), received / 2);
  EXPECT_LE(session_->ReceiveRate(), received);

  session_->Send(Command(6, "abc"));
  session_->SendNow(Command(6, "abcd"));
  const double sent = 5.0 + 6.0;  // whole frames with their delimiters
  EXPECT_GE(session_->SendRate(), sent / 2);
  EXPECT_LE(session_->SendRate(), sent);
}

// Clocks the test moves: the steady one a second at a time, the wall one also
// stepped an hour back and forth, as a time service may step it.
struct SteppedClocks {
  static inline Clock::Steady::time_point steady{std::chrono::hours(1000)};
  static inline Clock::Wall::time_point wall{std::chrono::hours(500000)};
  SteppedClocks() {
    Clock::Replace([] { return steady; }, [] { return wall; });
  }
  ~SteppedClocks() { Clock::Replace(nullptr, nullptr); }
  void Tick(std::chrono::seconds wallStep) {
    steady += std::chrono::seconds(1);
    wall += wallStep;
  }
};

class SessionClockTest : public SessionTest {
 protected:
  void SetUp() override {
    // Windows start at construction, on the clocks installed by then.
    limits_ = std::make_shared<ReceiveLimits>(ReceiveLimits{100, 200});
    SessionTest::SetUp();
  }
  SteppedClocks clocks_;
};

TEST_F(SessionClockTest, StepsOfTheWallClockLeaveTheReceiveRateAlone) {
  const std::string frame = EncodeFrame(7, std::string(60, 's'), nullptr);
  const double perSecond = static_cast<double>(frame.size() - 1);
  ASSERT_LT(perSecond, 100.0);
  const std::chrono::seconds wallSteps[] = {std::chrono::seconds(1), std::chrono::hours(-1), std::chrono::seconds(1),
                                            std::chrono::hours(1), std::chrono::seconds(1)};
  for (const auto step : wallSteps) {
    clocks_.Tick(step);
    const std::size_t before = received_.size();
    PeerWrite(frame);
    ASSERT_TRUE(RunUntil([&] { return received_.size() == before + 1; }));
    EXPECT_DOUBLE_EQ(session_->ReceiveRate(), perSecond);
  }
  EXPECT_TRUE(Closes().empty());
}

TEST_F(SessionTest, SendNowWritesAtOnceAndReportsFailureOnStandardOutput) {
  session_->SendNow(Command(15, ""));
  // Read with the loop idle: nothing was queued.
  const std::size_t n = boost::asio::read_until(peer_, peerBuffer_, static_cast<char>(FrameDelimiter));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(static_cast<const char*>(peerBuffer_.data().data())[0], '\x0F');

  session_->Close();
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(session_->SendNow(Command(15, "")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "write: Bad file descriptor\n");
}

}  // namespace
}  // namespace kavora::transport
