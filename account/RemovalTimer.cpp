#include "account/RemovalTimer.h"

#include "server/Logger.h"

#include <stdexcept>
#include <utility>

RemovalTimer::RemovalTimer(std::chrono::milliseconds delay, Action action)
    : delay_(delay), action_(std::move(action)), thread_([this] { Run(); }) {}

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
    if (due_.size() >= MaxPendingRemovals) {
      throw std::length_error("too many pending removals");
    }
    due_.emplace(deadline, user);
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
    if (Clock::now() < next->first) {
      wake_.wait_until(lock, next->first);
      continue;
    }
    // The entry stays queued while its action runs, so Pending() reaches zero
    // only once the removal is done. Only this thread erases, so `next` stays
    // valid while Schedule inserts around it.
    const UserId user = next->second;
    lock.unlock();
    try {
      action_(user);
    } catch (const std::exception& e) {
      // Nothing on this thread may end the process.
      LogError("Removal of user %d failed: %s", user, e.what());
    }
    lock.lock();
    due_.erase(next);
  }
}
