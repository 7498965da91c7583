/*
 * Judges whether the run loop is alive and ready by the age of its last beat. The loop calls Beat,
 * which stores the time and the counts in atomics; Live and Ready read them on other threads, both
 * through Stalled, without asking the loop.
 */
#include <kavora/server/HealthCheck.h>

#include <kavora/base/Logger.h>

namespace kavora::server {

HealthCheck::HealthCheck(Clock::duration bound, Clock::time_point now)
    : bound_(bound), lastBeat_(now.time_since_epoch().count()) {}

void HealthCheck::Beat(int32_t connections, int32_t capacity, Clock::time_point now) {
  connections_.store(connections, std::memory_order_relaxed);
  capacity_.store(capacity, std::memory_order_relaxed);
  lastBeat_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  beaten_.store(true, std::memory_order_relaxed);
}

bool HealthCheck::Stalled(Clock::time_point now, double* seconds) const {
  const Clock::time_point last{Clock::duration(lastBeat_.load(std::memory_order_relaxed))};
  const Clock::duration quiet = now - last;
  *seconds = std::chrono::duration<double>(quiet).count();
  // Silence of exactly the bound still counts as live. The seconds are written in either case.
  return quiet > bound_;
}

HealthCheck::Verdict HealthCheck::Live(Clock::time_point now) const {
  double quiet = 0;
  if (!Stalled(now, &quiet)) return {true, "ok\n"};
  return {false, base::FormatText("run loop stalled: no answer for %.1f s\n", quiet)};
}

HealthCheck::Verdict HealthCheck::Ready(bool draining, Clock::time_point now) const {
  double quiet = 0;
  // The stall is judged first, as the counts read below are old once the loop stops recording.
  if (Stalled(now, &quiet)) return {false, base::FormatText("not ready: run loop stalled for %.1f s\n", quiet)};
  if (!beaten_.load(std::memory_order_relaxed)) return {false, "not ready: starting\n"};
  if (draining) return {false, "not ready: draining\n"};
  const int32_t connections = connections_.load(std::memory_order_relaxed);
  const int32_t capacity = capacity_.load(std::memory_order_relaxed);
  // With a capacity of 100, 99 connections are still ready and 100 are full.
  if (connections >= capacity) {
    return {false, base::FormatText("not ready: full (%d of %d connections)\n", connections, capacity)};
  }
  return {true, "ready\n"};
}

}  // namespace kavora::server
