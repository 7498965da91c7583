#pragma once

// The outgoing half of one connection: its write queue, the position of its
// outgoing cipher stream, its cursor in the broadcast log, the staging of its
// broadcasts, the flush and the write stall timer, and its share of the
// server's write budget.
//
// ORDERING RULE. A connection's frames leave in the order in which its loop
// decided to send them, and each is encoded with the user and the cipher the
// connection had at that moment. Everything follows from one mechanism: the
// outbox catches up with the broadcast log before it does anything else. It
// catches up before a direct send, before its receiver's user or cipher
// changes, before it follows another log, and at the flusher's tick. A send
// asked for off the loop is posted to the loop whole and takes its place
// when it runs there. Every frame is made by AppendReceiverFrames, each
// queued one through Enqueue, so the cipher stream runs over the frames in
// the order they are made.
//
// GLOSSARY of the send path.
//   payload    a command's header byte and body, in the 0xF0 form when that
//              pays (EncodePayload): what every receiver of a broadcast shares.
//   frame      one receiver's bytes of a payload: the 0xF1 layer when its
//              cipher is on, the stuffing and the delimiter.
//   log        the BroadcastLog: this batch's broadcasts, each logged once with
//              its sender, reach and clock read, read by every receiver.
//   follow     to take a log's broadcasts from a cursor on.
//   catch up   to encode the followed broadcasts not yet encoded into the
//              queue, in order, ahead of whatever is sent next.
//   reach      which receivers a broadcast is for: all, or all but the sender's
//              user (and, throttled, only while below the send limit).
//   batch      the broadcasts logged between two ticks of the flusher.
//   list       to tell the flusher that an outbox has a batch to encode at its
//              next tick; the flusher enciphers several outboxes' batches side
//              by side.
//   stage      to copy a batch's payloads for this receiver back to back, so
//              that its cipher runs over them in one pass.
//   prepared   payloads whose cipher layer is already applied; the frame writer
//              adds marker, stuffing and delimiter.
//   lane       a thread that encodes a share of a tick's outboxes (OutboxLane)
//              while the loop waits: the loop itself, and the relay threads
//              in a shared batch.
//   throttled  a state record dropped for a receiver whose send rate is at
//              SendRateLimit, judged in send order (Throttles).
//   lag        a receiver lags while its queue holds more than
//              StateLagRecords relayed state records and its socket takes
//              nothing (see WriteBudget), or the budget sheds after a pause
//              that ran to its bound; and while some are held.
//   hold       a lagging receiver's relayed state records wait, plain, in a
//              StateHold, the newest of each sender superseding the one held;
//              every other frame is queued as usual. Once the queue holds at
//              most StateReleaseRecords, or before the receiver's user or
//              cipher changes or it follows another log, the held records are
//              released: enciphered and queued in order at that moment, so
//              the cipher stream runs over every frame in queue order.
//   flush      to start the write of what is queued: at the tick, or on the
//              next loop turn once a chunk is full.
//
// THREADS. Loop thread only (AssertOnLoop checks the entry points), but for
// Send, which may be called from any thread and posts itself to the loop,
// and for the flusher's side (OutboxLane), which a relay lane runs in a
// shared batch while the loop waits for it, each outbox on one lane. The
// helpers marked "either thread" below are what both halves use; they run
// on whichever thread encodes this outbox, never on two at once.

#include <kavora/transport/Limits.h>
#include <kavora/transport/OutboxLane.h>
#include <kavora/base/RateWindow.h>
#include <kavora/transport/StateHold.h>
#include <kavora/transport/WriteFlusher.h>
#include <kavora/transport/WriteQueue.h>
#include <kavora/wire/CommandNumber.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kavora::crypto {
class Encrypter;
}  // namespace kavora::crypto

namespace kavora::transport {

class BroadcastLog;
class WriteBudget;

class Outbox final : private WriteFlusher::Sender {
 public:
  // What an outbox needs of the connection that owns it.
  class Owner {
   public:
    // Holds the connection, and with it the outbox, while an operation of
    // the outbox is pending.
    virtual std::shared_ptr<void> KeepAlive() = 0;
    // A write failed: the connection closes, without a line.
    virtual void OnWriteFailed() = 0;
    // The peer stopped reading: a frame would take the queue past its limit
    // (true), or a write made no progress for WriteStallTimeout (false).
    virtual void OnPeerNotReading(bool overflowed) = 0;

   protected:
    ~Owner() = default;
  };

  // Frames, and their bytes written to the socket.
  struct Counts {
    uint64_t frames = 0;
    uint64_t bytes = 0;
  };

  Outbox(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket, crypto::Encrypter& cipher, Owner& owner);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // One payload (EncodePayload) for this receiver, at the caller's clock read
  // `now`; a `throttled` one is dropped while the send rate is at its limit.
  // From another thread the send is posted to the loop whole.
  void Send(std::string_view payload, int64_t now, bool throttled);
  // Payloads back to back, `sizes` giving each one's length, enciphered in
  // one pass and queued.
  void SendPrepared(std::string_view payloads, std::span<const uint32_t> sizes);
  // Encodes a command and writes it synchronously, beside the queue; a
  // failure is a line on stdout. For the last words to a refused connection.
  void WriteNow(int32_t header, std::string_view body);
  // Broadcasts of `log` from `cursor` on are this receiver's; null stops it.
  void Follow(const BroadcastLog* log, uint64_t cursor);
  // The followed broadcasts are encoded at the flusher's next tick (list).
  void List();

  // What the followed broadcasts are judged and enciphered with, from now on.
  void SetReceiver(wire::UserId user);
  void EnableCipher();

  // Bytes per second queued for this receiver, over the send window.
  double SendRate() const;
  // Encoded bytes queued and not yet written; 0 once released.
  std::size_t QueuedBytes() const { return accounted_; }
  const Counts& Sent() const { return sent_; }
  // The loop this outbox belongs to.
  boost::asio::io_context& Loop() const { return io_; }
  void SetWriteBudget(std::shared_ptr<WriteBudget> budget) { budget_ = std::move(budget); }

  // Nothing more is encoded: the connection has ended.
  void Stop() { stopped_ = true; }
  // Stops, lets the queued frames go and disarms the stall timer; nothing is
  // written after. For the connection's close.
  void Release();

 private:
  friend class OutboxLane;

  // The flusher's side (WriteFlusher::Sender): the lane's half, then the
  // loop's.
  bool StageBatch(WriteFlusher::Staging& staged) override { return lane_.StageBatch(staged); }
  void QueueStaged(const WriteFlusher::Staging& staged) override { lane_.QueueStaged(staged); }
  void WriteAtOnce() override { lane_.WriteAtOnce(); }
  void Settle() override;
  void Flush() override;

  std::shared_ptr<WriteFlusher::Sender> Handle();
  // The followed broadcasts not yet encoded, into the queue.
  void CatchUp();

  // Either thread (see THREADS).
  bool Closed() const { return stopped_ || overflowed_; }
  // The receiver's outgoing cipher, null while its frames go plain.
  crypto::Encrypter* Cipher() const { return cipherOn_ ? &cipher_ : nullptr; }
  // Whether a throttled frame at `at`, with up to `moreBytes` queued before
  // it from `at` on, may find the send rate at its limit. The one judgement
  // of the throttle: per frame (moreBytes 0) and per batch.
  bool Throttles(int64_t at, std::size_t moreBytes) const;
  void QueueFrame(std::string_view payload, int64_t now, bool throttled);
  // The one place this receiver's frames are made and queued
  // (AppendReceiverFrames: `cipher`'s layer, unless `applied` already),
  // counted at `now`, `states` relayed state records among them. False when
  // the queue refused one: the outbox has overflowed.
  bool Enqueue(std::string_view payloads, std::span<const uint32_t> sizes, crypto::Encrypter* cipher, bool applied,
               int64_t now, std::size_t states);
  // Counts frames taken into the queue: the window, the metrics, the budget.
  void Counted(std::size_t frames, std::size_t frameBytes, int64_t now);
  void Overflow();
  // `bytes` queued, `states` relayed state records among them.
  void Account(std::size_t bytes, std::size_t states);
  // `bytes` left the queue.
  void Consumed(std::size_t bytes);
  // Brings the budget's lag to this queue's share of it.
  void UpdateLag();
  // Queues what is held (see "hold"); `whenDrained`: only once the queue
  // holds at most StateReleaseRecords.
  void ReleaseHeld(bool whenDrained);

  // Loop thread only.
  void ScheduleFlush();
  void WriteFront();
  void WriteSome();
  void OnWrite(const boost::system::error_code& error, std::size_t bytes);
  void ArmWriteStallTimer(std::chrono::steady_clock::time_point at);
  void OnWriteStallTimer();
  void Unaccount(std::size_t bytes);
  // The socket took nothing (false), or the queue was written out (true).
  void SetCountsTowardsPause(bool counts);
  // The queue was written out.
  void Drained();

  // Queued bytes that start a write before the flush tick.
  static constexpr std::size_t EarlyFlushBytes = WriteQueue::ChunkBytes;

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket& socket_;
  crypto::Encrypter& cipher_;
  Owner& owner_;
  WriteFlusher& flusher_;
  bool cipherOn_ = false;
  wire::UserId receiver_ = wire::NoUser;
  // Whole frames in send order; the write in flight carries those at its head.
  WriteQueue queue_;
  // The broadcasts this receiver follows, and the first not yet encoded.
  const BroadcastLog* log_ = nullptr;
  uint64_t logCursor_ = 0;
  // Bytes handed to the write in flight.
  std::size_t offered_ = 0;
  // The queue held more than the write in flight could take.
  bool behindOffered_ = false;
  // What queue_ holds, until released.
  std::size_t accounted_ = 0;
  std::shared_ptr<WriteBudget> budget_;
  base::RateWindow sendWindow_;
  Counts sent_;
  std::chrono::steady_clock::time_point lastWriteProgress_;
  boost::asio::steady_timer writeStallTimer_;
  bool writeStallTimerArmed_ = false;
  // The lag the budget counts for this queue, and whether it counts.
  std::size_t lagCounted_ = 0;
  bool countsTowardsPause_ = true;
  // Relayed state records in the queue, counted in runs: where a run ends in
  // the bytes ever queued, and how many it holds. A run counts until its
  // last byte has been written.
  struct StateRun {
    uint64_t end;
    std::size_t states;
  };
  std::deque<StateRun> stateRuns_;
  uint64_t queuedEnd_ = 0;
  uint64_t consumedEnd_ = 0;
  std::size_t queuedStates_ = 0;
  StateHold held_;
  // A write is in flight, or one failed; either way no other write starts.
  bool writing_ = false;
  // Frames were queued since the last Settle: their write is to be scheduled.
  // Queueing only marks it, so that the flusher's encoding threads never
  // touch the flusher's lists.
  bool flushWanted_ = false;
  // Bytes WriteAtOnce wrote, for Settle to take off the budget on the loop.
  std::size_t writtenAtOnce_ = 0;
  bool flushScheduled_ = false;
  bool flushPosted_ = false;
  bool stopped_ = false;
  // A frame was refused by the queue's limit; nothing after it may go out.
  bool overflowed_ = false;
  // Last: it refers to the members above.
  OutboxLane lane_;
};

}  // namespace kavora::transport
