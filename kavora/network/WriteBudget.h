#pragma once

#include <algorithm>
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
// Before that, reading pauses: once the connections lag by more than a
// quarter of the limit together, a logged-in connection whose read completes
// parks instead of reading on, until they lag by less than an eighth. A relay
// offered more than it can write then slows its senders down through TCP flow
// control rather than queueing towards the limit, where connections are
// ended. What one connection lags by counts only up to MaxLagShare: it takes
// many lagging receivers to pause, as an overload has, while a few peers that
// do not read (each cut at its own queue's limit or its write stall) cannot
// pause the others.
//
// Add and the checks may run on the flusher's encoding threads while the
// loop waits for them; Remove, Park and RunCheck run on the loop.
class WriteBudget {
 public:
  // The most of one connection's queue that counts towards the pause.
  static constexpr std::size_t MaxLagShare = 1 << 20;

  WriteBudget(std::size_t limit, std::function<void()> onExceeded, std::size_t lagShare = MaxLagShare)
      : limit_(limit),
        pauseAbove_(limit / 4),
        resumeBelow_(limit / 8),
        lagShare_(lagShare),
        onExceeded_(std::move(onExceeded)) {}

  // A connection's queue grew by `bytes` from `queued`.
  void Add(std::size_t bytes, std::size_t queued) {
    total_.fetch_add(bytes, std::memory_order_relaxed);
    const std::size_t more = Share(queued + bytes) - Share(queued);
    if (more == 0) return;
    const std::size_t lag = lag_.fetch_add(more, std::memory_order_relaxed) + more;
    if (lag > pauseAbove_) readsPaused_.store(true, std::memory_order_relaxed);
  }
  // A connection's queue of `queued` bytes lost `bytes` of them.
  void Remove(std::size_t bytes, std::size_t queued) {
    bytes = std::min(bytes, queued);
    Subtract(total_, bytes);
    Subtract(lag_, Share(queued) - Share(queued - bytes));
    if (ReadsPaused() && lag_.load(std::memory_order_relaxed) < resumeBelow_) ResumeReads();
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
  std::size_t Share(std::size_t queued) const { return std::min(queued, lagShare_); }
  static void Subtract(std::atomic<std::size_t>& counter, std::size_t bytes) {
    std::size_t value = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(value, bytes < value ? value - bytes : 0, std::memory_order_relaxed)) {
    }
  }

  void ResumeReads() {
    readsPaused_.store(false, std::memory_order_relaxed);
    std::vector<std::function<void()>> parked;
    parked.swap(parked_);
    for (const auto& resume : parked) resume();
  }

  std::size_t limit_;
  std::size_t pauseAbove_;
  std::size_t resumeBelow_;
  std::size_t lagShare_;
  std::atomic<bool> readsPaused_{false};
  std::vector<std::function<void()>> parked_;
  std::atomic<std::size_t> total_{0};
  // The connections' queues, each counted up to lagShare_.
  std::atomic<std::size_t> lag_{0};
  std::atomic<bool> checkPending_{false};
  std::function<void()> onExceeded_;
};

}  // namespace kavora::network
