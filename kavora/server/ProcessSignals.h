#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <functional>

namespace kavora::server {

// SIGTERM and SIGINT stop the server, SIGHUP reloads its settings; both
// callbacks run on the run loop.
class ProcessSignals {
 public:
  // Holds the three signals back until a ProcessSignals is listening, so
  // that one arriving during the start-up (the signing key takes seconds)
  // is handled then instead of killing the process. Call before any thread
  // starts; threads started later keep them held, so they reach this one.
  static void Defer();

  // Listens, then lets deferred signals through.
  ProcessSignals(boost::asio::io_context& io, std::function<void()> onStop, std::function<void()> onReload);
  ProcessSignals(const ProcessSignals&) = delete;
  ProcessSignals& operator=(const ProcessSignals&) = delete;

  bool StopRequested() const { return stopRequested_; }

 private:
  void AwaitStop();
  void AwaitReload();

  boost::asio::signal_set stop_;
  boost::asio::signal_set reload_;
  std::function<void()> onStop_;
  std::function<void()> onReload_;
  bool stopRequested_ = false;
};

}  // namespace kavora::server
