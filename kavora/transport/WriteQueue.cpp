#include <kavora/transport/WriteQueue.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kavora::transport {

namespace {

// The calling thread's written-out chunks, the last one given back on top.
std::vector<std::unique_ptr<char[]>>& Pool() {
  thread_local std::vector<std::unique_ptr<char[]>> pool;
  return pool;
}

std::unique_ptr<char[]> TakeChunk() {
  auto& pool = Pool();
  if (pool.empty()) return std::make_unique_for_overwrite<char[]>(WriteQueue::ChunkBytes);
  std::unique_ptr<char[]> bytes = std::move(pool.back());
  pool.pop_back();
  return bytes;
}

void GiveBack(std::unique_ptr<char[]> bytes) {
  auto& pool = Pool();
  if (pool.size() < WriteQueue::PooledChunksPerThread) pool.push_back(std::move(bytes));
}

}  // namespace

std::size_t WriteQueue::PooledChunks() { return Pool().size(); }

WriteQueue::WriteQueue(std::size_t limitBytes) : limit_(limitBytes) { gather_.reserve(MaxGatherBuffers); }

WriteQueue::Chunk& WriteQueue::Tail(std::size_t room) {
  if (chunks_.empty() || ChunkBytes - chunks_.back().used < room) {
    chunks_.push_back(Chunk{TakeChunk(), 0});
  }
  return chunks_.back();
}

bool WriteQueue::Append(std::string_view bytes) {
  if (bytes.size() > limit_ - size_) return false;
  while (!bytes.empty()) {
    Chunk& tail = Tail(1);
    const std::size_t n = std::min(bytes.size(), ChunkBytes - tail.used);
    std::memcpy(tail.bytes.get() + tail.used, bytes.data(), n);
    tail.used += n;
    size_ += n;
    bytes.remove_prefix(n);
  }
  return true;
}

char* WriteQueue::Reserve(std::size_t size) {
  if (size > ChunkBytes) throw std::length_error("write queue: reserve of more than one chunk");
  Chunk& tail = Tail(size);
  reserved_ = size;
  return tail.bytes.get() + tail.used;
}

std::span<char> WriteQueue::Room(std::size_t least) {
  if (least > ChunkBytes) throw std::length_error("write queue: reserve of more than one chunk");
  Chunk& tail = Tail(least);
  reserved_ = ChunkBytes - tail.used;
  return {tail.bytes.get() + tail.used, reserved_};
}

bool WriteQueue::Commit(std::size_t used) {
  if (used > reserved_) throw std::length_error("write queue: commit of more than was reserved");
  reserved_ = 0;
  if (used > limit_ - size_) return false;
  chunks_.back().used += used;
  size_ += used;
  return true;
}

const std::vector<boost::asio::const_buffer>& WriteQueue::Buffers() {
  gather_.clear();
  std::size_t offset = headOffset_;
  for (const Chunk& chunk : chunks_) {
    if (gather_.size() == MaxGatherBuffers) break;
    if (chunk.used > offset) gather_.emplace_back(chunk.bytes.get() + offset, chunk.used - offset);
    offset = 0;
  }
  return gather_;
}

void WriteQueue::Consume(std::size_t bytes) {
  bytes = std::min(bytes, size_);
  size_ -= bytes;
  while (!chunks_.empty()) {
    Chunk& head = chunks_.front();
    const std::size_t left = head.used - headOffset_;
    // A chunk goes once all it holds is written, the tail one too.
    if (bytes < left) {
      headOffset_ += bytes;
      break;
    }
    bytes -= left;
    headOffset_ = 0;
    GiveBack(std::move(head.bytes));
    chunks_.pop_front();
  }
}

}  // namespace kavora::transport
