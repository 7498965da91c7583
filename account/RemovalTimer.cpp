#include "account/RemovalTimer.h"

#include "base/Logger.h"

#include <stdexcept>
#include <utility>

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

void RemovalTimer::Schedule(UserId user) {
  const Clock::time_point deadline = Clock::now() + delay_;
  {
    std::lock_guard lock(mutex_);
    const auto latest = latest_.find(user);
    if (latest != latest_.end() && latest->second != running_ && deadline - latest->second->first <= mergeWindow_) {
      // Moving the timer later keeps "no earlier than the delay" for both calls.
      due_.erase(latest->second);
    } else if (due_.size() >= MaxPendingRemovals) {
      throw std::length_error("too many pending removals");
    }
    latest_[user] = due_.emplace(deadline, user);
  }
  wake_.notify_one();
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
    if (Clock::now() < deadline) {
      wake_.wait_until(lock, deadline);
      continue;
    }
    // The entry stays queued while its action runs, so Pending() reaches zero
    // only once the removal is done. Only this thread erases, so `next` stays
    // valid while Schedule inserts around it.
    const UserId user = next->second;
    running_ = next;
    lock.unlock();
    try {
      action_(user);
    } catch (const std::exception& e) {
      // Nothing on this thread may end the process.
      LogError("Removal of user %d failed: %s", user, e.what());
    }
    lock.lock();
    if (const auto latest = latest_.find(user); latest != latest_.end() && latest->second == next) {
      latest_.erase(latest);
    }
    due_.erase(next);
    running_ = due_.end();
  }
}
