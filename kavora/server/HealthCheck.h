#pragma once

#include <kavora/base/Clock.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kavora::server {

// What the health endpoints answer, judged off the run loop from what the
// loop last recorded, so that a stalled loop fails them instead of leaving
// them unanswered. Live: the loop recorded within the bound. Ready: live,
// the loop has run (both game sockets listen from the server's start), no
// drain or graceful stop, and fewer connections than the capacity.
class HealthCheck {
 public:
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    bool ok = false;
    // One short line for the answer's body.
    std::string text;
  };

  // `bound`: the longest the loop may go without recording; counted from
  // now until the first record.
  explicit HealthCheck(Clock::duration bound, Clock::time_point now = base::Clock::TimerNow());
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Run loop: the loop answered; the connections and capacity as of now.
  void Beat(int32_t connections, int32_t capacity, Clock::time_point now = base::Clock::TimerNow());

  // Any thread.
  Verdict Live(Clock::time_point now = base::Clock::TimerNow()) const;
  Verdict Ready(bool draining, Clock::time_point now = base::Clock::TimerNow()) const;

 private:
  // Time since the last record, when over the bound.
  bool Stalled(Clock::time_point now, double* seconds) const;

  const Clock::duration bound_;
  std::atomic<Clock::rep> lastBeat_;
  std::atomic<bool> beaten_{false};
  std::atomic<int32_t> connections_{0};
  std::atomic<int32_t> capacity_{0};
};

}  // namespace kavora::server
