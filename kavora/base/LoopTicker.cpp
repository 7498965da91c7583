/*
 * A steady timer that rearms itself: construction starts the first wait, and each finished tick
 * starts the next.
 */
#include <kavora/base/LoopTicker.h>

#include <utility>

namespace kavora::base {

LoopTicker::LoopTicker(boost::asio::io_context& io, std::chrono::steady_clock::duration period,
                       std::function<void()> tick)
    : timer_(io), period_(period), tick_(std::move(tick)) {
  Arm();
}

LoopTicker::~LoopTicker() { timer_.cancel(); }

void LoopTicker::Arm() {
  timer_.expires_after(period_);
  timer_.async_wait([this](const boost::system::error_code& error) {
    // A cancelled wait ends here, before `this` is touched.
    if (error) return;
    tick_();
    Arm();
  });
}

}  // namespace kavora::base
