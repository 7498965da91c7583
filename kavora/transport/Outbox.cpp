#include <kavora/transport/Outbox.h>

#include <kavora/base/Clock.h>
#include <kavora/base/LoopThread.h>
#include <kavora/base/Metrics.h>
#include <kavora/crypto/Encrypter.h>
#include <kavora/transport/BroadcastLog.h>
#include <kavora/transport/FrameWriter.h>
#include <kavora/transport/Limits.h>
#include <kavora/transport/WriteBudget.h>
#include <kavora/wire/Frame.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavora::transport {

using base::Metrics;

Outbox::Outbox(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket, crypto::Encrypter& cipher,
               Owner& owner)
    : io_(io),
      socket_(socket),
      cipher_(cipher),
      owner_(owner),
      flusher_(boost::asio::use_service<WriteFlusher>(io)),
      queue_(MaxQueuedWriteBytes),
      sendWindow_(base::Clock::SteadySeconds()),
      writeStallTimer_(io),
      lane_(*this) {}

Outbox::~Outbox() {
  if (!budget_) return;
  budget_->Remove(accounted_);
  budget_->Lag(lagCounted_, 0);
}

std::shared_ptr<WriteFlusher::Sender> Outbox::Handle() {
  // Shares the owner's lifetime: the outbox lives inside its connection.
  return std::shared_ptr<WriteFlusher::Sender>(owner_.KeepAlive(), static_cast<WriteFlusher::Sender*>(this));
}

double Outbox::SendRate() const { return sendWindow_.Rate(base::Clock::SteadySeconds()); }

void Outbox::Send(std::string_view payload, int64_t now, bool throttled) {
  if (!io_.get_executor().running_in_this_thread()) {
    // A send from off the loop is handed to the loop whole: plain or
    // enciphered, throttled or not, and its place among the loop's own sends
    // are all decided there, so the outbox is never read off the loop.
    boost::asio::post(io_, [keep = owner_.KeepAlive(), this, payload = std::string(payload), now, throttled] {
      Send(payload, now, throttled);
    });
    return;
  }
  // Encoding for a connection that will never write it would let one client
  // make the loop work for nothing.
  if (Closed()) return;
  CatchUp();
  QueueFrame(payload, now, throttled);
  Settle();
}

void Outbox::Follow(const BroadcastLog* log, uint64_t cursor) {
  base::AssertOnLoop(io_);
  CatchUp();
  ReleaseHeld(false);
  log_ = log;
  logCursor_ = cursor;
}

void Outbox::List() {
  base::AssertOnLoop(io_);
  flusher_.List(Handle());
}

void Outbox::SetReceiver(wire::UserId user) {
  base::AssertOnLoop(io_);
  CatchUp();
  ReleaseHeld(false);
  receiver_ = user;
}

void Outbox::EnableCipher() {
  base::AssertOnLoop(io_);
  CatchUp();
  ReleaseHeld(false);
  cipherOn_ = true;
}

void Outbox::ReleaseHeld(bool whenDrained) {
  if (held_.Empty() || (whenDrained && queuedStates_ > StateReleaseRecords)) return;
  if (Closed()) {
    held_.Clear();
    return;
  }
  // Judged at the moment they are queued, in the order they are queued.
  const int64_t now = base::Clock::SteadySeconds();
  held_.Release([&](const StateHold::Held& held) { QueueFrame(held.payload, std::max(now, held.now), true); });
}

bool Outbox::Throttles(int64_t at, std::size_t moreBytes) const {
  const auto limit = static_cast<double>(SendRateLimit);
  if (moreBytes == 0) return sendWindow_.Rate(at) >= limit;
  return !sendWindow_.StaysBelow(moreBytes, at, limit);
}

void Outbox::CatchUp() {
  WriteFlusher::Staging& staged = flusher_.DirectStaging();
  if (lane_.StageBatch(staged)) lane_.QueueStaged(staged, false);
  Settle();
}

void Outbox::QueueFrame(std::string_view payload, int64_t now, bool throttled) {
  if (Closed()) return;
  // Judged here, in send order, so the window holds every earlier frame.
  if (throttled && Throttles(now, 0)) return;
  const auto size = static_cast<uint32_t>(payload.size());
  Enqueue(payload, {&size, 1}, Cipher(), false, now, throttled ? 1 : 0);
}

bool Outbox::Enqueue(std::string_view payloads, std::span<const uint32_t> sizes, crypto::Encrypter* cipher,
                     bool applied, int64_t now, std::size_t states) {
  const AppendedFrames appended = AppendReceiverFrames(payloads, sizes, cipher, applied, queue_);
  Counted(appended.frames, appended.frameBytes, now);
  if (appended.queuedBytes > 0) Account(appended.queuedBytes, states);
  if (appended.refused) {
    Overflow();
    return false;
  }
  flushWanted_ = true;
  return true;
}

void Outbox::Counted(std::size_t frames, std::size_t frameBytes, int64_t now) {
  // The window counts the frames whether or not the queue took them.
  sendWindow_.Add(static_cast<int32_t>(std::min<std::size_t>(frameBytes, INT32_MAX)), now);
  Metrics::Add(Metrics::Instance().framesSent, frames);
  sent_.frames += frames;
}

void Outbox::SendPrepared(std::string_view payloads, std::span<const uint32_t> sizes) {
  base::AssertOnLoop(io_);
  if (Closed() || sizes.empty()) return;
  CatchUp();
  if (Enqueue(payloads, sizes, Cipher(), false, base::Clock::SteadySeconds(), 0)) ScheduleFlush();
}

void Outbox::Settle() {
  base::AssertOnLoop(io_);
  if (writtenAtOnce_ > 0) {
    Unaccount(writtenAtOnce_);
    writtenAtOnce_ = 0;
    if (queue_.Empty()) Drained();
  }
  ReleaseHeld(true);
  if (!flushWanted_) return;
  flushWanted_ = false;
  if (!queue_.Empty()) ScheduleFlush();
}

void Outbox::WriteNow(int32_t header, std::string_view body) {
  base::AssertOnLoop(io_);
  const std::string payload = wire::EncodePayload(header, body);
  const auto size = static_cast<uint32_t>(payload.size());
  // A queue of its own that holds just the frame, written out at once.
  WriteQueue frame(wire::MaxFrameBytes(payload.size()));
  const std::size_t frameBytes = AppendReceiverFrames(payload, {&size, 1}, Cipher(), false, frame).frameBytes;
  Counted(1, frameBytes, base::Clock::SteadySeconds());
  boost::system::error_code error;
  while (!error && !frame.Empty()) frame.Consume(boost::asio::write(socket_, frame.Buffers(), error));
  if (error) {
    const std::string text = "write: " + error.message() + "\n";
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    return;
  }
  Metrics::Add(Metrics::Instance().bytesSent, frameBytes);
  sent_.bytes += frameBytes;
}

void Outbox::Overflow() {
  // A peer that stopped reading. The frame is lost, so the stream must stop
  // here: a later frame would reach the peer on a broken cipher stream. The
  // connection ends from the loop, not inside the sender's handler.
  overflowed_ = true;
  boost::asio::post(io_, [keep = owner_.KeepAlive(), this] { owner_.OnPeerNotReading(true); });
}

void Outbox::Account(std::size_t bytes, std::size_t states) {
  accounted_ += bytes;
  queuedEnd_ += bytes;
  if (states > 0) {
    // Runs of a few records share a mark, so that marks stay few.
    if (!stateRuns_.empty() && stateRuns_.back().states < StateLagRecords / 64) {
      stateRuns_.back().end = queuedEnd_;
      stateRuns_.back().states += states;
    } else {
      stateRuns_.push_back({queuedEnd_, states});
    }
    queuedStates_ += states;
  }
  if (!budget_) return;
  budget_->Add(bytes);
  UpdateLag();
  // The owner ends connections from the loop, not inside the sender's handler.
  if (budget_->Exceeded() && budget_->ClaimCheck()) {
    boost::asio::post(io_, [budget = budget_] { budget->RunCheck(); });
  }
}

void Outbox::Unaccount(std::size_t bytes) {
  bytes = std::min(bytes, accounted_);
  accounted_ -= bytes;
  if (!budget_) return;
  budget_->Remove(bytes);
  UpdateLag();
}

void Outbox::Consumed(std::size_t bytes) {
  consumedEnd_ += bytes;
  while (!stateRuns_.empty() && stateRuns_.front().end <= consumedEnd_) {
    queuedStates_ -= stateRuns_.front().states;
    stateRuns_.pop_front();
  }
}

void Outbox::UpdateLag() {
  if (!budget_) return;
  const std::size_t share = countsTowardsPause_ ? budget_->Share(accounted_) : 0;
  if (share == lagCounted_) return;
  budget_->Lag(lagCounted_, share);
  lagCounted_ = share;
}

void Outbox::Drained() {
  SetCountsTowardsPause(true);
  if (budget_) budget_->NoteDrained(base::Clock::TimerNow());
}

void Outbox::SetCountsTowardsPause(bool counts) {
  if (counts == countsTowardsPause_) return;
  countsTowardsPause_ = counts;
  UpdateLag();
}

void Outbox::ScheduleFlush() {
  // One flush per idle-to-busy change, at the flusher's next tick: every frame
  // queued before it runs leaves in the same write, and none before the
  // sender's handler returns.
  if (writing_) return;
  if (!flushScheduled_) {
    flushScheduled_ = true;
    flusher_.Schedule(Handle());
  }
  // A queue that fills a chunk before the tick goes out on the next turn of
  // the loop: a busy loop reaches its timers late.
  if (!flushPosted_ && queue_.Size() >= EarlyFlushBytes) {
    flushPosted_ = true;
    boost::asio::post(io_, [keep = owner_.KeepAlive(), this] {
      flushPosted_ = false;
      if (!writing_ && !overflowed_ && !queue_.Empty()) WriteFront();
    });
  }
}

void Outbox::Flush() {
  base::AssertOnLoop(io_);
  flushScheduled_ = false;
  if (!writing_ && !overflowed_ && !queue_.Empty()) WriteFront();
}

void Outbox::WriteFront() {
  // The write takes the queued frames; frames sent meanwhile queue behind them.
  writing_ = true;
  lastWriteProgress_ = base::Clock::TimerNow();
  if (!writeStallTimerArmed_) ArmWriteStallTimer(lastWriteProgress_ + WriteLagTimeout);
  WriteSome();
}

void Outbox::WriteSome() {
  // Piece by piece, so that the stall timer sees every byte that leaves. The
  // buffers stay valid while frames are queued behind them.
  const std::vector<boost::asio::const_buffer>& buffers = queue_.Buffers();
  offered_ = boost::asio::buffer_size(buffers);
  behindOffered_ = queue_.Size() > offered_;
  socket_.async_write_some(std::span<const boost::asio::const_buffer>(buffers),
                           [keep = owner_.KeepAlive(), this](const boost::system::error_code& error,
                                                              std::size_t bytes) { OnWrite(error, bytes); });
}

void Outbox::OnWrite(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    // writing_ stays set, so no further write starts.
    owner_.OnWriteFailed();
    return;
  }
  queue_.Consume(bytes);
  Consumed(bytes);
  Unaccount(bytes);
  Metrics::Add(Metrics::Instance().bytesSent, bytes);
  sent_.bytes += bytes;
  if (bytes > 0) lastWriteProgress_ = base::Clock::TimerNow();
  // A socket that took only part of what it was offered is full: while
  // others write their queues out, the peer does not keep up, and what waits
  // for it is its own lag, not the server's.
  if (bytes < offered_ && budget_ &&
      budget_->DrainedWithin(base::Clock::TimerNow(), WriteLagTimeout)) {
    SetCountsTowardsPause(false);
  }
  if (!overflowed_ && !held_.Empty()) {
    const std::size_t before = queue_.Size();
    ReleaseHeld(true);
    if (queue_.Size() > before) behindOffered_ = true;
  }
  if (overflowed_ || queue_.Empty()) {
    writing_ = false;
    if (queue_.Empty()) Drained();
    return;
  }
  // A socket that took less than offered, or a backlog beyond one write, goes
  // on at once; frames queued during the write wait for the next tick.
  if (bytes < offered_ || behindOffered_) {
    WriteSome();
    return;
  }
  writing_ = false;
  ScheduleFlush();
}

void Outbox::ArmWriteStallTimer(std::chrono::steady_clock::time_point at) {
  writeStallTimerArmed_ = true;
  writeStallTimer_.expires_at(at);
  // A weak reference: the timer must not keep an ended connection alive.
  writeStallTimer_.async_wait(
      [weak = std::weak_ptr<void>(owner_.KeepAlive()), this](const boost::system::error_code& error) {
        if (error) return;
        if (auto keep = weak.lock()) OnWriteStallTimer();
      });
}

void Outbox::OnWriteStallTimer() {
  writeStallTimerArmed_ = false;
  if (!writing_ || !socket_.is_open()) return;
  const auto now = base::Clock::TimerNow();
  const auto lagged = lastWriteProgress_ + WriteLagTimeout;
  if (now >= lagged) SetCountsTowardsPause(false);
  const auto deadline = lastWriteProgress_ + WriteStallTimeout;
  if (now < deadline) {
    ArmWriteStallTimer(now < lagged ? lagged : deadline);
    return;
  }
  owner_.OnPeerNotReading(false);
}

void Outbox::Release() {
  base::AssertOnLoop(io_);
  stopped_ = true;
  overflowed_ = true;
  writeStallTimer_.cancel();
  Unaccount(accounted_);
  queue_.Consume(queue_.Size());
  held_.Clear();
  stateRuns_.clear();
  queuedStates_ = 0;
}

}  // namespace kavora::transport
