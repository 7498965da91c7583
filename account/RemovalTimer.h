#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using UserId = uint32_t;

// One thread with a time-ordered queue that runs an action for a user once the
// delay after its Schedule call has passed. Every Schedule call is its own
// timer; nothing is merged. Destruction abandons what has not fallen due.
class RemovalTimer {
 public:
  using Action = std::function<void(UserId)>;
  using Clock = std::chrono::steady_clock;

  // A logout per connection schedules one timer; past this many waiting,
  // Schedule refuses rather than grow without bound.
  static constexpr std::size_t MaxPendingRemovals = 1 << 20;

  RemovalTimer(std::chrono::milliseconds delay, Action action);
  ~RemovalTimer();
  RemovalTimer(const RemovalTimer&) = delete;
  RemovalTimer& operator=(const RemovalTimer&) = delete;

  // Throws std::length_error when MaxPendingRemovals timers are waiting.
  void Schedule(UserId user);

  // Timers scheduled whose action has not finished yet.
  std::size_t Pending() const;

 private:
  void Run();

  const std::chrono::milliseconds delay_;
  const Action action_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, UserId> due_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after everything it reads exists
};
