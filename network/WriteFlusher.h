#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace network {

class Session;

// Starts the writes of every session with newly queued frames together, once
// per flush tick: the frames a receiver gets within a tick leave in one write.
// One per run loop, found through the loop's services.
class WriteFlusher : public boost::asio::execution_context::service {
 public:
  // Longest a queued frame waits for its write; zero starts the writes on the
  // next turn of the loop instead.
  static constexpr std::chrono::microseconds FlushTick{2000};

  static boost::asio::execution_context::id id;

  explicit WriteFlusher(boost::asio::execution_context& context);

  // Loop thread only: `session` is flushed at the next tick.
  void Schedule(std::shared_ptr<Session> session);

 private:
  void shutdown() override;
  void Run();

  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  std::vector<std::shared_ptr<Session>> due_;
  std::vector<std::shared_ptr<Session>> running_;
  bool armed_ = false;
};

}  // namespace network
