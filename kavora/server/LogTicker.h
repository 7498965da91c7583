#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kavora::server {

// Once a second on the run loop, has the log write the line about what its
// budget held back, so that the count comes when a flood stops as well.
class LogTicker {
 public:
  explicit LogTicker(boost::asio::io_context& io);
  ~LogTicker();
  LogTicker(const LogTicker&) = delete;
  LogTicker& operator=(const LogTicker&) = delete;

 private:
  void Arm();

  boost::asio::steady_timer timer_;
};

}  // namespace kavora::server
