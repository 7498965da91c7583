/*
 * Trims the glibc heap when a look finds the freed bytes far enough above their lowest reading.
 */
#include <kavora/server/MemoryReturn.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>

namespace kavora::server {

bool FreedMemoryWatch::Observe(std::size_t freeBytes) {
  lowest_ = std::min(lowest_, freeBytes);
  // With a rise of 8, the readings 20, 5, 12 and 13 answer false, false, false and true, and 13
  // becomes the new lowest.
  if (freeBytes - lowest_ < rise_) return false;
  lowest_ = freeBytes;
  return true;
}

MemoryReturn::MemoryReturn(boost::asio::io_context& io) : ticker_(io, Period, [this] { Look(); }) {}

void MemoryReturn::Look() {
#if defined(__GLIBC__)
  // Freed chunks of every arena, the heaps' tops included.
  if (watch_.Observe(mallinfo2().fordblks)) malloc_trim(0);
#endif
}

}  // namespace kavora::server
