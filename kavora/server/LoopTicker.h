#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

namespace kavora::server {

// Runs `tick` on the run loop once every `period`, from one period after it
// is made until it goes. The tick must not throw.
class LoopTicker {
 public:
  LoopTicker(boost::asio::io_context& io, std::chrono::steady_clock::duration period, std::function<void()> tick);
  ~LoopTicker();
  LoopTicker(const LoopTicker&) = delete;
  LoopTicker& operator=(const LoopTicker&) = delete;

 private:
  void Arm();

  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::function<void()> tick_;
};

}  // namespace kavora::server
