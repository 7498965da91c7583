#include <kavora/transport/WriteQueue.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace kavora::transport;

namespace kavora::transport {
namespace {

// Takes what one gathered write would carry, then up to `bytes` of it as written.
std::string Write(WriteQueue& queue, std::size_t bytes) {
  std::string gathered;
  for (const auto& buffer : queue.Buffers()) gathered.append(static_cast<const char*>(buffer.data()), buffer.size());
  gathered.resize(std::min(gathered.size(), bytes));
  queue.Consume(gathered.size());
  return gathered;
}

std::string Pattern(std::size_t size, char first) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

TEST(WriteQueue, BytesLeaveInOrderAcrossChunksAndPartialWrites) {
  WriteQueue queue(1 << 20);
  std::string expected;
  // Pieces that end inside, exactly at and beyond chunk boundaries.
  for (std::size_t size : {std::size_t{13}, WriteQueue::ChunkBytes - 13, std::size_t{1}, 3 * WriteQueue::ChunkBytes + 5,
                           std::size_t{700}}) {
    const std::string piece = Pattern(size, static_cast<char>('a' + expected.size() % 7));
    ASSERT_TRUE(queue.Append(piece));
    expected += piece;
  }
  EXPECT_EQ(queue.Size(), expected.size());

  std::string written;
  // Partial writes of odd sizes, appending more in between.
  for (std::size_t bytes : {std::size_t{5}, WriteQueue::ChunkBytes, std::size_t{1}, std::size_t{9999}}) {
    written += Write(queue, bytes);
    ASSERT_TRUE(queue.Append("tail"));
    expected += "tail";
  }
  while (!queue.Empty()) written += Write(queue, SIZE_MAX);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(WriteQueue, OneGatheredWriteCarriesAtMostTheBufferLimit) {
  WriteQueue queue(1 << 30);
  const std::size_t total = (WriteQueue::MaxGatherBuffers + 3) * WriteQueue::ChunkBytes;
  ASSERT_TRUE(queue.Append(Pattern(total, 'x')));
  EXPECT_EQ(queue.Buffers().size(), WriteQueue::MaxGatherBuffers);
  std::size_t left = total;
  while (!queue.Empty()) left -= Write(queue, SIZE_MAX).size();
  EXPECT_EQ(left, 0u);
}

TEST(WriteQueue, LimitRefusesWholePiecesOnly) {
  WriteQueue queue(100);
  EXPECT_TRUE(queue.Append(std::string(60, 'a')));
  EXPECT_FALSE(queue.Append(std::string(41, 'b')));
  EXPECT_TRUE(queue.Append(std::string(40, 'c')));
  EXPECT_FALSE(queue.Append("d"));
  char* room = queue.Reserve(10);
  ASSERT_NE(room, nullptr);
  EXPECT_FALSE(queue.Commit(1));
  EXPECT_EQ(Write(queue, SIZE_MAX), std::string(60, 'a') + std::string(40, 'c'));
  // Written bytes make room again.
  room = queue.Reserve(3);
  std::copy_n("xyz", 3, room);
  EXPECT_TRUE(queue.Commit(2));
  EXPECT_EQ(Write(queue, SIZE_MAX), "xy");
}

TEST(WriteQueue, ReservedRoomIsContiguousAndOnlyCommittedBytesLeave) {
  WriteQueue queue(1 << 20);
  ASSERT_TRUE(queue.Append(std::string(WriteQueue::ChunkBytes - 4, 'a')));
  // Too little room at the tail: the reservation starts a fresh chunk.
  char* room = queue.Reserve(10);
  std::copy_n("0123456789", 10, room);
  ASSERT_TRUE(queue.Commit(6));
  EXPECT_EQ(Write(queue, SIZE_MAX), std::string(WriteQueue::ChunkBytes - 4, 'a') + "012345");
  EXPECT_THROW(queue.Reserve(WriteQueue::ChunkBytes + 1), std::length_error);
}

TEST(WriteQueue, WrittenChunksAreReusedAndFewAreKept) {
  WriteQueue queue(1 << 30);
  const std::size_t burst = 40 * WriteQueue::ChunkBytes;
  ASSERT_TRUE(queue.Append(std::string(burst, 'b')));
  EXPECT_GE(queue.HeldChunks(), 40u);
  while (!queue.Empty()) Write(queue, SIZE_MAX);
  // The drained queue holds nothing; the thread keeps a bounded number.
  EXPECT_EQ(queue.HeldChunks(), 0u);
  EXPECT_EQ(WriteQueue::PooledChunks(), WriteQueue::PooledChunksPerThread);

  // Queues filled and drained in turn share the chunk just written out.
  WriteQueue other(1 << 30);
  for (int i = 0; i < 10000; ++i) {
    WriteQueue& turn = i % 2 == 0 ? queue : other;
    ASSERT_TRUE(turn.Append(std::string(13, 'c')));
    const char* first = static_cast<const char*>(turn.Buffers().front().data());
    EXPECT_EQ(Write(turn, SIZE_MAX), std::string(13, 'c'));
    ASSERT_TRUE(turn.Append("d"));
    EXPECT_EQ(static_cast<const char*>(turn.Buffers().front().data()), first);
    Write(turn, SIZE_MAX);
    if (HasFailure()) break;
  }
  EXPECT_EQ(queue.HeldChunks() + other.HeldChunks(), 0u);
  EXPECT_EQ(WriteQueue::PooledChunks(), WriteQueue::PooledChunksPerThread);
}

// Writes in flight while frames keep coming, the way a session uses the
// queue: the gathered buffers are taken, more is queued (appended or stuffed
// into reserved room), then the write completes. Every byte must leave once,
// in order.
TEST(WriteQueue, FramesQueuedDuringAWriteLeaveAfterItInOrder) {
  std::mt19937 random(3);
  WriteQueue queue(1 << 22);
  std::string expected;
  std::string written;
  char next = 0;
  auto piece = [&](std::size_t size) {
    std::string s(size, '\0');
    for (auto& c : s) c = next++;
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string gathered;
    for (const auto& buffer : queue.Buffers()) gathered.append(static_cast<const char*>(buffer.data()), buffer.size());
    const int pieces = static_cast<int>(random() % 40);
    for (int i = 0; i < pieces; ++i) {
      const std::size_t size = random() % 3 == 0 ? random() % 3000 : random() % 40;
      const std::string bytes = piece(size);
      if (random() % 2 == 0 && size <= WriteQueue::ChunkBytes) {
        char* room = queue.Reserve(size + random() % 20);
        std::copy(bytes.begin(), bytes.end(), room);
        ASSERT_TRUE(queue.Commit(size));
      } else {
        ASSERT_TRUE(queue.Append(bytes));
      }
      expected += bytes;
    }
    // The gathered bytes are still what they were when the write began.
    std::string now;
    for (const auto& buffer : queue.Buffers()) now.append(static_cast<const char*>(buffer.data()), buffer.size());
    ASSERT_EQ(now.substr(0, gathered.size()), gathered);
    queue.Consume(gathered.size());
    written += gathered;
  }
  while (!queue.Empty()) written += Write(queue, SIZE_MAX);
  EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace kavora::transport
