#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace network {

class Session;

// The run loop's deferred send work, one per loop (found through its
// services). Broadcast payloads are kept here and each receiver encodes its
// frames of them in one go, so a receiver's cipher stream and queue are
// touched once per batch rather than once per frame; and every session with
// newly queued frames starts its write at the tick, so the frames a receiver
// gets within a tick leave in one write.
class WriteFlusher : public boost::asio::execution_context::service {
 public:
  // Longest a queued frame waits for its write; zero starts the writes on the
  // next turn of the loop instead.
  static constexpr std::chrono::microseconds FlushTick{2000};
  // Payloads kept before the receivers must encode what they hold.
  static constexpr std::size_t MaxBatchedPayloads = 64;
  static constexpr std::size_t MaxBatchBytes = 64 * 1024;
  // Larger payloads are encoded for each receiver at once.
  static constexpr std::size_t MaxBatchedPayloadBytes = 1024;

  static boost::asio::execution_context::id id;

  // A payload kept until the next encode of the batches.
  struct Kept {
    uint32_t offset = 0;
    uint32_t size = 0;
  };

  explicit WriteFlusher(boost::asio::execution_context& context);

  // Loop thread only, all of them.
  // `session` starts its write at the next tick.
  void Schedule(std::shared_ptr<Session> session);
  // Keeps a payload of at most MaxBatchedPayloadBytes for the batches; a
  // full batch is encoded first.
  Kept Keep(std::string_view payload);
  std::string_view View(Kept kept) const { return std::string_view(arena_).substr(kept.offset, kept.size); }
  // `session` holds frames of kept payloads; encoded at the next tick.
  void List(std::shared_ptr<Session> session);
  // Every listed session encodes its batch; the kept payloads go.
  void EncodeBatches();

 private:
  void shutdown() override;
  void Arm();
  void Run();

  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  std::vector<std::shared_ptr<Session>> due_;
  std::vector<std::shared_ptr<Session>> running_;
  std::vector<std::shared_ptr<Session>> listed_;
  std::vector<std::shared_ptr<Session>> encoding_;
  std::string arena_;
  std::size_t kept_ = 0;
  bool armed_ = false;
};

}  // namespace network
