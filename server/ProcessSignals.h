#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <functional>

// SIGTERM and SIGINT stop the server, SIGHUP reloads its settings; both
// callbacks run on the run loop.
class ProcessSignals {
 public:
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
