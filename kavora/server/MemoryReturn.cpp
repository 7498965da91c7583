#include <kavora/server/MemoryReturn.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>

namespace kavora::server {

bool FreedMemoryWatch::Observe(std::size_t freeBytes) {
  lowest_ = std::min(lowest_, freeBytes);
  if (freeBytes - lowest_ < rise_) return false;
  lowest_ = freeBytes;
  return true;
}

MemoryReturn::MemoryReturn(boost::asio::io_context& io) : timer_(io) { Arm(); }

MemoryReturn::~MemoryReturn() { timer_.cancel(); }

void MemoryReturn::Arm() {
  timer_.expires_after(Period);
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
#if defined(__GLIBC__)
    // Freed chunks of every arena, the heaps' tops included.
    if (watch_.Observe(mallinfo2().fordblks)) malloc_trim(0);
#endif
    Arm();
  });
}

}  // namespace kavora::server
