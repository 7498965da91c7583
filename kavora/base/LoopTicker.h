#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

namespace kavora::base {

// Runs `tick` on the run loop once every `period`, from one period after it
// is made until it goes; each next period starts when a tick has run, so a
// loop that falls behind delays the ticks rather than bunching them. The
// tick must not throw, nor destroy its ticker (it may post that to the
// loop). Made, used and destroyed on the loop's thread.
class LoopTicker {
 public:
  LoopTicker(boost::asio::io_context& io, std::chrono::steady_clock::duration period, std::function<void()> tick);
  ~LoopTicker();
  LoopTicker(const LoopTicker&) = delete;
  LoopTicker& operator=(const LoopTicker&) = delete;

  // When the tick was due; read in a tick, how late the loop ran it is the
  // time since.
  std::chrono::steady_clock::time_point Due() const { return timer_.expiry(); }

 private:
  void Arm();

  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::function<void()> tick_;
};

}  // namespace kavora::base
