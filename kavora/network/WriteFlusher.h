#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <kavora/crypto/AesCfbStream.h>
#include <kavora/crypto/Encrypter.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kavora::network {

// The run loop's deferred send work, one per loop (found through its
// services). Outboxes with broadcasts to encode are listed here and encode
// them in one go at the next tick, so a receiver's cipher stream and queue
// are touched once per batch rather than once per frame; and every outbox
// with newly queued frames starts its write at the tick, so the frames a
// receiver gets within a tick leave in one write. It knows the outboxes only
// through the Sender interface.
class WriteFlusher : public boost::asio::execution_context::service {
 public:
  // Longest a queued frame waits for its write; zero starts the writes on the
  // next turn of the loop instead.
  static constexpr std::chrono::microseconds FlushTick{2000};

  static boost::asio::execution_context::id id;

  explicit WriteFlusher(boost::asio::execution_context& context);

  // One receiver's payloads of a batch, back to back, while it encodes them.
  struct Staging {
    Staging();
    std::span<char> Bytes() { return {bytes.get(), size}; }

    // Room for a whole log's payloads and its copy slack.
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
    // Starts the write of what is queued, unless one is in flight.
    virtual void Flush() = 0;

   protected:
    ~Sender() = default;
  };

  // Loop thread only, all of them.
  // `sender` starts its write at the next tick.
  void Schedule(std::shared_ptr<Sender> sender);
  // `sender` has broadcasts to encode at the next tick.
  void List(std::shared_ptr<Sender> sender);
  // Every listed sender encodes its broadcasts; a new batch begins.
  void EncodeBatches();
  // Counts the batches begun: broadcast logs written in an earlier batch have
  // been encoded by every receiver listed for them.
  uint64_t Batch() const { return batch_; }
  // For an outbox that encodes its broadcasts on its own, before a direct send.
  Staging& DirectStaging() { return direct_; }

 private:
  void shutdown() override;
  void Arm();
  void Run();

  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  std::vector<std::shared_ptr<Sender>> due_;
  std::vector<std::shared_ptr<Sender>> running_;
  std::vector<std::shared_ptr<Sender>> listed_;
  std::vector<std::shared_ptr<Sender>> encoding_;
  // A group of senders staged together, enciphered side by side.
  std::array<Staging, crypto::AesCfbStream::InterleavedStreams> group_;
  std::vector<crypto::Encrypter::OutgoingJob> jobs_;
  Staging direct_;
  uint64_t batch_ = 0;
  bool armed_ = false;
};

}  // namespace kavora::network
