#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <kavora/crypto/AesCfbStream.h>
#include <kavora/crypto/Encrypter.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace kavora::transport {

// The run loop's deferred send work, one per loop (found through its
// services). Outboxes with broadcasts to encode are listed here and encode
// them in one go at the next tick, so a receiver's cipher stream and queue
// are touched once per batch rather than once per frame; and every outbox
// with newly queued frames starts its write at the tick, so the frames a
// receiver gets within a tick leave in one write. It knows the outboxes only
// through the Sender interface.
//
// With relay threads, a tick's batches are split between the loop and them:
// each sender is staged, enciphered and framed by one thread, while the loop
// waits; the broadcast log is only read meanwhile, and everything a sender
// then asks of the loop (its write, its overflow) waits for the loop.
class WriteFlusher : public boost::asio::execution_context::service {
 public:
  // Longest a queued frame waits for its write; zero starts the writes on the
  // next turn of the loop instead.
  static constexpr std::chrono::microseconds FlushTick{2000};

  static boost::asio::execution_context::id id;

  explicit WriteFlusher(boost::asio::execution_context& context);
  ~WriteFlusher() override;

  // Threads that share a tick's batches with the loop: `threads` - 1 of
  // them beside it (1: the loop alone). From the loop, before any batch.
  void SetRelayThreads(std::size_t threads);
  // Fewer listed senders than this are encoded by the loop alone.
  static constexpr std::size_t MinSendersPerThread = 32;

  // One receiver's payloads of a batch, back to back, while it encodes them.
  struct Staging {
    Staging();
    std::span<char> Bytes() { return {bytes.get(), size}; }

    // Room for a whole log's payloads.
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::vector<uint32_t> sizes;
    // The clock value of the last frame, and the outgoing cipher (null: plain).
    int64_t last = 0;
    crypto::Encrypter* cipher = nullptr;
  };

  // What the flusher drives; held by shared pointers that keep it alive
  // until the tick has run.
  class Sender {
   public:
    // Stages the batch for a side-by-side cipher pass (true), or encodes it
    // at once by itself (false).
    virtual bool StageBatch(Staging& staged) = 0;
    // After `staged.cipher` ran over the staged bytes: their frames, queued.
    virtual void QueueStaged(const Staging& staged) = 0;
    // On a relay thread, after QueueStaged: writes what the socket takes at
    // once, unless a write is in flight; the rest waits for Settle.
    virtual void WriteAtOnce() = 0;
    // On the loop, after the batch: schedules the write of what was queued.
    virtual void Settle() = 0;
    // Starts the write of what is queued, unless one is in flight.
    virtual void Flush() = 0;

   protected:
    ~Sender() = default;
  };

  // Told on the loop when a batch has ended: every listed sender has encoded
  // its broadcasts and begun its write.
  class BatchObserver {
   public:
    virtual void BatchEnded(std::chrono::steady_clock::time_point at) = 0;

   protected:
    ~BatchObserver() = default;
  };

  // Loop thread only, all of them.
  // An observer stops observing before it goes.
  void Observe(BatchObserver* observer) { observers_.push_back(observer); }
  void StopObserving(BatchObserver* observer) { std::erase(observers_, observer); }
  // `sender` starts its write at the next tick.
  void Schedule(std::shared_ptr<Sender> sender);
  // `sender` has broadcasts to encode at the next tick.
  void List(std::shared_ptr<Sender> sender);
  // Every listed sender encodes its broadcasts; a new batch begins.
  void EncodeBatches();
  // Counts the batches begun: broadcast logs written in an earlier batch have
  // been encoded by every receiver listed for them.
  uint64_t Batch() const { return batch_; }
  // Of those, the batches the relay threads shared.
  uint64_t SharedBatches() const { return sharedBatches_; }
  // For an outbox that encodes its broadcasts on its own, before a direct send.
  Staging& DirectStaging() { return direct_; }

 private:
  // One thread's staging: a group of senders staged together, enciphered
  // side by side.
  struct Lane {
    std::array<Staging, crypto::AesCfbStream::InterleavedStreams> group;
    std::vector<crypto::Encrypter::OutgoingJob> jobs;
  };

  void shutdown() override;
  void Arm();
  void Run();
  void StopThreads();
  // `seen`: the last batch begun before the thread started.
  void Work(std::size_t lane, uint64_t seen);
  // `write`: each sender writes what its socket takes at once (shared batches).
  static void EncodeSlice(Lane& lane, std::span<const std::shared_ptr<Sender>> senders, bool write);
  // A lane's part of a shared batch: groups taken in turn until none is left.
  void EncodeShared(Lane& lane);

  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  std::vector<std::shared_ptr<Sender>> due_;
  std::vector<std::shared_ptr<Sender>> running_;
  std::vector<std::shared_ptr<Sender>> listed_;
  std::vector<std::shared_ptr<Sender>> encoding_;
  std::vector<BatchObserver*> observers_;
  // The loop's lane first, then one per relay thread.
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::thread> threads_;
  // What the relay threads share with the loop, under the mutex: the batch
  // to split (a new generation wakes them) and how many are still at it.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  uint64_t generation_ = 0;
  std::size_t lanesInUse_ = 1;
  // The first sender of the next group of a shared batch not yet taken; set
  // under the mutex before the batch begins.
  std::atomic<std::size_t> nextGroup_{0};
  std::size_t pending_ = 0;
  bool stopping_ = false;
  Staging direct_;
  uint64_t batch_ = 0;
  uint64_t sharedBatches_ = 0;
  bool armed_ = false;
};

}  // namespace kavora::transport
