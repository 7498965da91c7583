#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kavora::transport {

// Encoded bytes waiting for one socket: a chain of fixed-size chunks, filled
// at the tail and written from the head with one gathered write. Queuing costs
// the same however much is already waiting: nothing queued is ever copied or
// moved again.
//
// Written-out chunks go to a small pool of the thread that consumed them, and
// a queue takes its chunks from the pool of the thread that fills it: a
// drained queue holds none. So a connection whose frames have all been
// written takes no write memory, and the receivers one thread fills in turn
// reuse the same few chunks, the one given back last first.
class WriteQueue {
 public:
  static constexpr std::size_t ChunkBytes = 16 * 1024;
  // Written-out chunks a thread keeps for reuse; more go back to the allocator,
  // so a burst's memory does not stay after it.
  static constexpr std::size_t PooledChunksPerThread = 8;
  // Buffers handed to one gathered write, well below the system's limit.
  static constexpr std::size_t MaxGatherBuffers = 64;

  explicit WriteQueue(std::size_t limitBytes);
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // False, with nothing queued, when the bytes would take the queue past its limit.
  bool Append(std::string_view bytes);
  // Contiguous room for up to `size` bytes (at most ChunkBytes) behind the
  // queued ones; Commit then queues the first `used` of them (false, with
  // nothing queued, past the limit). Room is valid until the next call that
  // changes the queue.
  char* Reserve(std::size_t size);
  bool Commit(std::size_t used);
  // Reserve of all the room the tail chunk has, at least `least` bytes.
  std::span<char> Room(std::size_t least);
  // Bytes the limit still lets in.
  std::size_t Allowance() const { return limit_ - size_; }

  // The queued bytes from the head in at most MaxGatherBuffers buffers; they
  // stay valid while bytes are appended, until Consume.
  const std::vector<boost::asio::const_buffer>& Buffers();
  // Drops `bytes` written from the head.
  void Consume(std::size_t bytes);

  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  std::size_t Limit() const { return limit_; }
  // Chunks this queue holds; none once drained.
  std::size_t HeldChunks() const { return chunks_.size(); }
  // Chunks the calling thread's pool keeps for reuse.
  static std::size_t PooledChunks();

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
  };

  Chunk& Tail(std::size_t room);

  std::deque<Chunk> chunks_;
  std::vector<boost::asio::const_buffer> gather_;
  // Bytes of the head chunk already written.
  std::size_t headOffset_ = 0;
  std::size_t size_ = 0;
  std::size_t limit_;
  std::size_t reserved_ = 0;
};

}  // namespace kavora::transport
