#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace kavora::network {

// The bytes queued for writing on all sessions of one server. Sessions report
// what they add and what leaves; the owner learns once per excess, on the
// loop, when the total went over the limit.
//
// Before that, reading pauses: once the total is above a quarter of the
// limit, a logged-in connection whose read completes parks instead of
// reading on, until the total is below an eighth. A relay offered more than
// it can write then slows its senders down through TCP flow control rather
// than queueing towards the limit, where connections are ended. One peer
// that does not read holds at most its own queue's limit (16 MiB), too
// little to pause the others.
//
// Add and the checks may run on the flusher's encoding threads while the
// loop waits for them; Remove, Park and RunCheck run on the loop.
class WriteBudget {
 public:
  WriteBudget(std::size_t limit, std::function<void()> onExceeded)
      : limit_(limit), pauseAbove_(limit / 4), resumeBelow_(limit / 8), onExceeded_(std::move(onExceeded)) {}

  void Add(std::size_t bytes) {
    const std::size_t total = total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (total > pauseAbove_) readsPaused_.store(true, std::memory_order_relaxed);
  }
  void Remove(std::size_t bytes) {
    std::size_t total = total_.load(std::memory_order_relaxed);
    while (!total_.compare_exchange_weak(total, bytes < total ? total - bytes : 0, std::memory_order_relaxed)) {
    }
    if (ReadsPaused() && Total() < resumeBelow_) ResumeReads();
  }
  std::size_t Total() const { return total_.load(std::memory_order_relaxed); }
  bool Exceeded() const { return Total() > limit_; }
  std::size_t Limit() const { return limit_; }

  // True when the caller should post the owner's check; false while one is
  // already on its way.
  bool ClaimCheck() { return !checkPending_.exchange(true, std::memory_order_relaxed); }
  void RunCheck() {
    checkPending_.store(false, std::memory_order_relaxed);
    if (onExceeded_) onExceeded_();
  }

  bool ReadsPaused() const { return readsPaused_.load(std::memory_order_relaxed); }
  // A reader that found reads paused: `resume` runs once they resume. Each
  // reader parks at most once per pause, so there are never more than
  // connections here.
  void Park(std::function<void()> resume) { parked_.push_back(std::move(resume)); }
  std::size_t Parked() const { return parked_.size(); }

 private:
  void ResumeReads() {
    readsPaused_.store(false, std::memory_order_relaxed);
    std::vector<std::function<void()>> parked;
    parked.swap(parked_);
    for (const auto& resume : parked) resume();
  }

  std::size_t limit_;
  std::size_t pauseAbove_;
  std::size_t resumeBelow_;
  std::atomic<bool> readsPaused_{false};
  std::vector<std::function<void()>> parked_;
  std::atomic<std::size_t> total_{0};
  std::atomic<bool> checkPending_{false};
  std::function<void()> onExceeded_;
};

}  // namespace kavora::network
