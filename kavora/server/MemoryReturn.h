#pragma once

#include <kavora/base/LoopTicker.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>

namespace kavora::server {

// Whether the memory a burst took has been freed again: fed the bytes the
// allocator holds freed at each look, it answers yes when they rose by at
// least `rise` since their lowest since the last yes. A burst (the queues of
// clients that stopped reading, a login storm) first takes freed memory back
// into use and then frees more than before; a steady load moves the figure
// by less.
class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::size_t rise) : rise_(rise) {}
  bool Observe(std::size_t freeBytes);

 private:
  std::size_t rise_;
  std::size_t lowest_ = static_cast<std::size_t>(-1);
};

// Once a second on the run loop: when a burst's memory has been freed (see
// FreedMemoryWatch), the allocator hands its unused pages back to the
// system, so the server's resident memory comes back down after the burst
// instead of staying at its peak. A no-op where the allocator cannot tell.
class MemoryReturn {
 public:
  static constexpr std::size_t ReturnAfterFreedBytes = 8 * 1024 * 1024;
  static constexpr std::chrono::seconds Period{1};

  explicit MemoryReturn(boost::asio::io_context& io);

 private:
  void Look();

  FreedMemoryWatch watch_{ReturnAfterFreedBytes};
  // Last: its ticks look through the watch.
  base::LoopTicker ticker_;
};

}  // namespace kavora::server
