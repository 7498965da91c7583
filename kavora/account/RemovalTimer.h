#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <kavora/wire/CommandNumber.h>

namespace kavora::account {

// One thread with a time-ordered queue that runs an action for a user once the
// delay after its Schedule call has passed. A user has at most two timers:
// the one of its earliest pending call, which stays where it is, and the one
// of its latest call; a newer call moves the latter. Calls whose deadlines lie
// within one merge window share one timer at the later deadline. So a client
// that announces its own logout over and over cannot fill the queue, and the
// queue never holds more than two timers per user: no call is ever refused.
// Destruction abandons what has not fallen due.
class RemovalTimer {
 public:
  using Action = std::function<void(wire::UserId)>;
  using Clock = std::chrono::steady_clock;

  // The merge window is this fraction of the delay: one second of the
  // 30-minute removal delay.
  static constexpr int MergeWindowsPerDelay = 1800;

  RemovalTimer(std::chrono::milliseconds delay, Action action);
  ~RemovalTimer();
  RemovalTimer(const RemovalTimer&) = delete;
  RemovalTimer& operator=(const RemovalTimer&) = delete;

  void Schedule(wire::UserId user);
  // Drops the user's timers (a user that left the store some other way); one
  // whose action runs now still finishes.
  void Cancel(wire::UserId user);

  // Timers scheduled whose action has not finished yet.
  std::size_t Pending() const;

 private:
  void Run();

  const std::chrono::milliseconds delay_;
  const Action action_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  const Clock::duration mergeWindow_;
  using Queue = std::multimap<Clock::time_point, wire::UserId>;
  Queue due_;
  // Each user's earliest and latest timer (the same one when it has one).
  struct Timers {
    Queue::iterator first;
    Queue::iterator last;
  };
  std::unordered_map<wire::UserId, Timers> timers_;
  // The timer whose action runs now; it is never moved or erased by Schedule.
  Queue::iterator running_ = due_.end();
  bool stopping_ = false;
  std::thread thread_;  // last: starts after everything it reads exists
};

}  // namespace kavora::account
