#pragma once

#include <kavora/base/LoopTicker.h>

#include <boost/asio/io_context.hpp>

namespace kavora::server {

// Once a second on the run loop, has the log write the line about what its
// budget held back, so that the count comes when a flood stops as well.
class LogTicker {
 public:
  explicit LogTicker(boost::asio::io_context& io);

 private:
  base::LoopTicker ticker_;
};

}  // namespace kavora::server
