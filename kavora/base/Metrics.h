#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace kavora::base {

// Durations counted in buckets with fixed upper bounds, in seconds (at most
// MaxBounds of them, ascending), for the text exposition format.
class Histogram {
 public:
  static constexpr std::size_t MaxBounds = 15;

  explicit Histogram(std::span<const double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Record(std::chrono::steady_clock::duration took);
  uint64_t Count() const;
  // The `_bucket`, `_sum` and `_count` lines under `name`.
  std::string Text(const std::string& name) const;

 private:
  std::span<const double> bounds_;
  // Per bucket (not cumulative); the slot after the bounds' counts what lies
  // above every bound.
  std::array<std::atomic<uint64_t>, MaxBounds + 1> buckets_{};
  std::atomic<uint64_t> microseconds_{0};
};

// The process's running counts for the metrics page. Counters are bumped on
// the run loop and read by the page on the same loop; relaxed atomics keep
// a read from another thread (a test) well defined at no cost.
class Metrics {
 public:
  // Upper bounds, in seconds, of the login time histogram's buckets.
  static constexpr std::array<double, 10> LoginBuckets{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  // Of the relay delay: from a broadcast's logging to the end of the batch
  // that encoded it for every receiver and began their writes.
  static constexpr std::array<double, 12> RelayDelayBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                             0.1,   0.25,   0.5,   1,    2.5,   5};

  static Metrics& Instance();

  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  static void Add(std::atomic<uint64_t>& counter, uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }
  static uint64_t Read(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

  // A finished login, timed from the connection's admission.
  void RecordLogin(std::chrono::steady_clock::duration took);

  // The login histogram in the text exposition format, under `name`.
  std::string LoginHistogramText(const std::string& name) const { return loginTimes_.Text(name); }

  Histogram relayDelays{RelayDelayBuckets};

  std::atomic<uint64_t> connectionsAccepted{0};
  std::atomic<uint64_t> connectionsBlocked{0};
  std::atomic<uint64_t> connectionsRefused{0};
  std::atomic<uint64_t> connectionsBanished{0};
  std::atomic<uint64_t> commandsDropped{0};
  std::atomic<uint64_t> framesReceived{0};
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> framesSent{0};
  // Relayed state records a newer one from the same sender replaced while
  // they waited for a lagging receiver.
  std::atomic<uint64_t> statesSuperseded{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> logins{0};
  std::atomic<uint64_t> statusQueriesDropped{0};

 private:
  Metrics() = default;

  Histogram loginTimes_{LoginBuckets};
};

}  // namespace kavora::base
