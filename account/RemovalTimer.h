#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

using UserId = uint32_t;

// One thread with a time-ordered queue that runs an action for a user once the
// delay after its Schedule call has passed. Every Schedule call is its own
// timer, except that calls for one user whose deadlines lie within one merge
// window share one timer at the later deadline: a client may announce its own
// logout over and over, and must not fill the queue with it. Destruction
// abandons what has not fallen due.
class RemovalTimer {
 public:
  using Action = std::function<void(UserId)>;
  using Clock = std::chrono::steady_clock;

  // A logout per connection schedules one timer; past this many waiting,
  // Schedule refuses rather than grow without bound.
  static constexpr std::size_t MaxPendingRemovals = 1 << 20;
  // The merge window is this fraction of the delay: one second of the
  // 30-minute removal delay.
  static constexpr int MergeWindowsPerDelay = 1800;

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
  const Clock::duration mergeWindow_;
  using Queue = std::multimap<Clock::time_point, UserId>;
  Queue due_;
  // Each user's latest timer, the one a new Schedule may merge into.
  std::unordered_map<UserId, Queue::iterator> latest_;
  // The timer whose action runs now; it is never merged into or erased by Schedule.
  Queue::iterator running_ = due_.end();
  bool stopping_ = false;
  std::thread thread_;  // last: starts after everything it reads exists
};
