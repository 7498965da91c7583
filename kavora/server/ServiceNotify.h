#pragma once

#include <kavora/base/LoopTicker.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace kavora::server {

// Tells the service manager how the server is doing, through its notify
// socket: ready once the sockets listen, reloading around a reload,
// stopping at the stop, and a watchdog ping from the run loop so that a
// loop that stalls is noticed. Without a service manager (no NOTIFY_SOCKET)
// every call does nothing.
class ServiceNotify {
 public:
  // The watchdog pings run on `io` at half the interval the manager asks for.
  explicit ServiceNotify(boost::asio::io_context& io);
  ServiceNotify(const ServiceNotify&) = delete;
  ServiceNotify& operator=(const ServiceNotify&) = delete;

  // READY=1 with a one-line status text; starts the watchdog pings.
  void Ready(const std::string& status);
  // RELOADING=1; Ready follows when the reload is done.
  void Reloading();
  // STOPPING=1. The pings go on while the loop runs: a stop's grace keeps
  // the loop serving its players, and a loop that stalls then is noticed too.
  void Stopping();

 private:
  boost::asio::io_context& io_;
  // Zero when no watchdog was asked for.
  std::chrono::microseconds interval_{0};
  // From the first Ready on.
  std::optional<base::LoopTicker> pings_;
};

}  // namespace kavora::server
