#include <kavora/base/Metrics.h>
#include <kavora/transport/Limits.h>
#include <kavora/transport/SessionRegistry.h>
#include <kavora/transport/WriteBudget.h>
#include <kavora/transport/WriteFlusher.h>
#include "support/LoopbackSessionTest.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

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

class WriteBudgetTest : public fixture::LoopbackSessionTest {};

// Offered more than it can write, a relay pauses its logged-in readers rather
// than queue towards the budget, where connections are ended: the peer's next
// frame waits in TCP until the queues have drained below an eighth of the
// budget, and then arrives; the connection is never closed.
TEST_F(WriteBudgetTest, ReadingPausesOverAQuarterOfTheWriteBudgetAndResumesBelowAnEighth) {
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
TEST_F(WriteBudgetTest, APeerThatDoesNotReadCannotPauseReadingAlone) {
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

// Peers whose sockets take nothing do not count towards the read pause: with
// their queues together far over the pause mark, a logged-in client is read
// on, and they stay connected, for their own limits to judge.
TEST_F(WriteBudgetTest, PeersThatDoNotReadDoNotPauseTheOthers) {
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
TEST_F(WriteBudgetTest, AnActiveClientUnderAPauseIsNotClosedAsIdle) {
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

}  // namespace
}  // namespace kavora::transport
