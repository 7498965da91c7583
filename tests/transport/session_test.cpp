#include <kavora/base/Clock.h>
#include <kavora/base/Metrics.h>
#include <kavora/transport/Limits.h>
#include "support/LoopbackSessionTest.h"

#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;

namespace kavora::transport {
namespace {

using fixture::Stuffable;
using fixture::LoopbackSession;

class SessionTest : public fixture::LoopbackSessionTest {};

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

}  // namespace
}  // namespace kavora::transport
