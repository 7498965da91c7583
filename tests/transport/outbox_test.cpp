#include <kavora/base/Metrics.h>
#include <kavora/transport/Limits.h>
#include <kavora/transport/SessionRegistry.h>
#include <kavora/transport/WriteBudget.h>
#include <kavora/transport/WriteFlusher.h>
#include "support/LoopbackSessionTest.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;

namespace kavora::transport {
namespace {

using boost::asio::ip::tcp;
using fixture::RandomBytes;
using fixture::LoopbackSession;

class OutboxTest : public fixture::LoopbackSessionTest {};

TEST_F(OutboxTest, SentFramesReachThePeerWholeAndInOrder) {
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

TEST_F(OutboxTest, BroadcastFramesKeepSendOrderAndTheCipherStreamAcrossBatches) {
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
TEST_F(OutboxTest, RelayThreadsKeepEachReceiversOrderUserAndCipher) {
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

TEST_F(OutboxTest, FramesSentOnTheLoopLeaveAfterTheHandlerInOneWrite) {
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
TEST_F(OutboxTest, ASendFromOffTheLoopCannotReorderTheSwitchToEncryption) {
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

TEST_F(OutboxTest, EncryptionAppliesToFramesEncodedAfterItIsOn) {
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

TEST_F(OutboxTest, WriteQueueLimitEndsASessionWhosePeerStopsReading) {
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

TEST_F(OutboxTest, NothingSentAfterAFrameDroppedForTheQueueLimitReachesThePeer) {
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

// A receiver that lags (its socket takes nothing, its queue long) gets each
// sender's newest state record, late but current: the records held back for
// it are superseded per sender, every
// other frame (broadcast or direct) arrives whole and in order, no record
// overtakes a frame sent before it, and the one cipher stream runs over all
// of it; once caught up, it gets every record again.
TEST_F(OutboxTest, ALaggingReceiverGetsEachSendersNewestStateInOrderAndCatchesUp) {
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

TEST_F(OutboxTest, SendNowWritesAtOnceAndReportsFailureOnStandardOutput) {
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
