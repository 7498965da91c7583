#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <functional>

namespace kavora::server {

// SIGTERM and SIGINT stop the server, SIGHUP reloads its settings; the
// callbacks run on the run loop. A stop may take a grace, during which the
// next SIGTERM or SIGINT stops at once; after the stop that is final, a
// further one ends the process (the default action).
class ProcessSignals {
 public:
  // Holds the three signals back until a ProcessSignals is listening, so
  // that one arriving during the start-up (the signing key takes seconds)
  // is handled then instead of killing the process. Call before any thread
  // starts; threads started later keep them held, so they reach this one.
  static void Defer();

  // Listens, then lets deferred signals through. `onStop` runs at the first
  // stop signal and returns whether the stop takes a grace; if it does,
  // `onStopNow` runs at the next one.
  ProcessSignals(boost::asio::io_context& io, std::function<bool()> onStop, std::function<void()> onStopNow,
                 std::function<void()> onReload);
  ProcessSignals(const ProcessSignals&) = delete;
  ProcessSignals& operator=(const ProcessSignals&) = delete;

  bool StopRequested() const { return stopRequested_; }

 private:
  void AwaitStop();
  void AwaitReload();

  boost::asio::signal_set stop_;
  boost::asio::signal_set reload_;
  std::function<bool()> onStop_;
  std::function<void()> onStopNow_;
  std::function<void()> onReload_;
  bool stopRequested_ = false;
};

}  // namespace kavora::server
