#pragma once

#include <kavora/transport/Session.h>
#include <kavora/transport/SessionRegistry.h>
#include <kavora/wire/CommandNumber.h>

#include <kavora/base/LoopTicker.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavora::listener {

// What operators do to the open connections: list them, close one or every
// one an address pattern matches, and drain the server (refuse new
// connections, stop once none is left or the time is up). Works on the
// server's registry; the server tells it when a connection closed. Loop
// thread only, but for Draining.
class OperatorActions {
 public:
  // `stop` stops the server's loop.
  OperatorActions(boost::asio::io_context& io, const transport::SessionRegistry& registry, std::function<void()> stop);
  OperatorActions(const OperatorActions&) = delete;
  OperatorActions& operator=(const OperatorActions&) = delete;

  // What operators are shown of one connection.
  struct SessionInfo {
    uint64_t connectionId = 0;
    wire::UserId userId = wire::NoUser;
    std::string address;
    std::chrono::system_clock::time_point since;
    transport::Session::TrafficCounts traffic;
    std::size_t queuedBytes = 0;
  };
  // The open connections in admission order.
  std::vector<SessionInfo> Sessions() const;
  // Closes the connection with one INFO line naming it and `who` asked;
  // false when no open connection has that id.
  bool Kick(uint64_t connectionId, const std::string& who);
  // Closes every open connection the pattern matches, one INFO line each;
  // returns how many.
  int CloseMatching(const std::string& pattern, const std::string& who);

  // From now on new connections are refused as by a full server; the
  // server stops once no connection is left, or after `within`. A drain that
  // runs already keeps the earlier of its end and the new one.
  void Drain(std::chrono::seconds within);
  // Safe from any thread.
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }
  // The stop came from a drain.
  bool Drained() const { return drained_; }
  // A connection closed: a drain stops the server once none is left.
  void ConnectionClosed() { StopIfDrained(); }

 private:
  void StopIfDrained();
  // A beat of the drain: stops the server once its time is up or no
  // connection is left.
  void DrainCheck();

  // How often a drain looks whether it is done.
  static constexpr std::chrono::milliseconds DrainCheckInterval{500};

  boost::asio::io_context& io_;
  const transport::SessionRegistry& registry_;
  std::function<void()> stop_;
  // Beats while a drain runs.
  std::optional<base::LoopTicker> drainTicker_;
  std::chrono::steady_clock::time_point drainDeadline_;
  std::atomic<bool> draining_{false};
  bool drained_ = false;
};

}  // namespace kavora::listener
