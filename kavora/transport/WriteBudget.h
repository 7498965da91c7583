#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace kavora::transport {

// The bytes queued for writing on all sessions of one server. Sessions report
// what they add and what leaves; the owner learns once per excess, on the
// loop, when the total went over the limit.
//
// Before that, reading pauses: once the connections lag by more than a
// quarter of the limit together, a logged-in connection whose read completes
// parks instead of reading on, until they lag by less than an eighth. A relay
// offered more than it can write then slows its senders down through TCP flow
// control rather than queueing towards the limit, where connections are
// ended. The pause judges the server's own overload, not its peers: what one
// connection lags by counts only up to MaxLagShare, and a connection whose
// socket takes nothing (its send buffer full while other connections write
// their queues out, or no write progress for a second) counts nothing until
// it has written its queue out (Outbox). What a
// peer that does not read has queued is its own problem: its state records
// are superseded, and its queue's limit and write stall end it.
//
// A pause lasts at most MaxReadPause: past it reads resume, the budget sheds
// (every receiver with a long queue has its state records superseded, see
// Outbox), and reads pause again only once the connections have lagged by
// less than an eighth in between. The owner learns of each pause's start (its timer for the bound).
//
// Add, Lag and the checks may run on the flusher's encoding threads while the
// loop waits for them; Remove, Park, EndPause and RunCheck run on the loop.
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

  // Told on the loop when the first reader parks in a pause.
  void OnPause(std::function<void()> onPause) { onPause_ = std::move(onPause); }

  // A connection's queue grew, or lost, `bytes`.
  void Add(std::size_t bytes) { total_.fetch_add(bytes, std::memory_order_relaxed); }
  void Remove(std::size_t bytes) { Subtract(total_, bytes); }
  // What a connection's queue of `queued` bytes counts towards the pause.
  std::size_t Share(std::size_t queued) const { return std::min(queued, lagShare_); }
  // A connection's part of the lag went from `from` to `to` bytes.
  void Lag(std::size_t from, std::size_t to) {
    if (to > from) {
      const std::size_t lag = lag_.fetch_add(to - from, std::memory_order_relaxed) + (to - from);
      if (lag > pauseAbove_ && !heldOff_.load(std::memory_order_relaxed)) {
        readsPaused_.store(true, std::memory_order_relaxed);
      }
      return;
    }
    Subtract(lag_, from - to);
    if (lag_.load(std::memory_order_relaxed) < resumeBelow_) {
      heldOff_.store(false, std::memory_order_relaxed);
      if (ReadsPaused()) ResumeReads();
    }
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
  void Park(std::function<void()> resume) {
    parked_.push_back(std::move(resume));
    if (parked_.size() == 1 && onPause_) onPause_();
  }
  std::size_t Parked() const { return parked_.size(); }
  // The pause has lasted MaxReadPause: reads resume, and pause again only
  // after the lag has been below the resume mark.
  void EndPause() {
    if (!ReadsPaused()) return;
    heldOff_.store(true, std::memory_order_relaxed);
    ResumeReads();
  }
  // A pause ran into its bound and the lag has not fallen below the resume
  // mark since: lagging receivers' state records are superseded.
  bool Shedding() const { return heldOff_.load(std::memory_order_relaxed); }
  std::size_t LagBytes() const { return lag_.load(std::memory_order_relaxed); }

  // A connection wrote its whole queue out at `now`.
  void NoteDrained(std::chrono::steady_clock::time_point now) {
    lastDrain_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Whether a connection wrote its whole queue out within `span` before
  // `now`: a full send buffer is then its peer's, not the server's.
  bool DrainedWithin(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration span) const {
    return now.time_since_epoch().count() - lastDrain_.load(std::memory_order_relaxed) <= span.count();
  }

 private:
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
  // A pause ran into its bound; none begins until the lag has gone below
  // the resume mark.
  std::atomic<bool> heldOff_{false};
  std::function<void()> onPause_;
  std::atomic<int64_t> lastDrain_{std::numeric_limits<int64_t>::min() / 2};
  std::vector<std::function<void()>> parked_;
  std::atomic<std::size_t> total_{0};
  // The connections' queues, each counted up to lagShare_.
  std::atomic<std::size_t> lag_{0};
  std::atomic<bool> checkPending_{false};
  std::function<void()> onExceeded_;
};

}  // namespace kavora::transport
