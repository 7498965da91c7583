#include <kavora/account/RemovalTimer.h>

#include <kavora/base/Clock.h>
#include <kavora/base/Logger.h>

#include <utility>

namespace kavora::account {

RemovalTimer::RemovalTimer(std::chrono::milliseconds delay, Action action)
    : delay_(delay),
      action_(std::move(action)),
      mergeWindow_(std::chrono::duration_cast<Clock::duration>(delay) / MergeWindowsPerDelay),
      thread_([this] { Run(); }) {}

RemovalTimer::~RemovalTimer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void RemovalTimer::Schedule(wire::UserId user) {
  const Clock::time_point deadline = base::Clock::TimerNow() + delay_;
  {
    std::lock_guard lock(mutex_);
    const auto found = timers_.find(user);
    if (found == timers_.end()) {
      const auto timer = due_.emplace(deadline, user);
      timers_.emplace(user, Timers{timer, timer});
    } else {
      // Only the earliest timer can be running: deadlines only grow.
      Timers& timers = found->second;
      const bool merge = timers.last != running_ && deadline - timers.last->first <= mergeWindow_;
      const bool alone = timers.first == timers.last;
      if (merge || !alone) due_.erase(timers.last);
      // Moving a timer later keeps "no earlier than the delay" for every call.
      timers.last = due_.emplace(deadline, user);
      if (merge && alone) timers.first = timers.last;
    }
  }
  wake_.notify_one();
}

void RemovalTimer::Cancel(wire::UserId user) {
  std::lock_guard lock(mutex_);
  const auto found = timers_.find(user);
  if (found == timers_.end()) return;
  const Timers timers = found->second;
  timers_.erase(found);
  if (timers.last != timers.first) due_.erase(timers.last);
  if (timers.first != running_) due_.erase(timers.first);
}

std::size_t RemovalTimer::Pending() const {
  std::lock_guard lock(mutex_);
  return due_.size();
}

void RemovalTimer::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto next = due_.begin();
    // A copy: Schedule may merge that timer away while this thread waits.
    const Clock::time_point deadline = next->first;
    if (base::Clock::TimerNow() < deadline) {
      wake_.wait_until(lock, deadline);
      continue;
    }
    // The entry stays queued while its action runs, so Pending() reaches zero
    // only once the removal is done. Only this thread erases, so `next` stays
    // valid while Schedule inserts around it.
    const wire::UserId user = next->second;
    running_ = next;
    lock.unlock();
    try {
      action_(user);
    } catch (const std::exception& e) {
      // Nothing on this thread may end the process.
      base::LogError("Removal of user %d failed: %s", user, e.what());
    }
    lock.lock();
    // Cancel may have dropped the user's record meanwhile, and a later
    // Schedule made a new one that does not hold `next`.
    if (const auto found = timers_.find(user); found != timers_.end() && found->second.first == next) {
      if (found->second.last == next) {
        timers_.erase(found);
      } else {
        found->second.first = found->second.last;
      }
    }
    due_.erase(next);
    running_ = due_.end();
  }
}

}  // namespace kavora::account
