#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kavora::base {

// The process's running counts for the metrics page. Counters are bumped on
// the run loop and read by the page on the same loop; relaxed atomics keep
// a read from another thread (a test) well defined at no cost.
class Metrics {
 public:
  // Upper bounds, in seconds, of the login time histogram's buckets.
  static constexpr std::array<double, 10> LoginBuckets{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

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
  std::string LoginHistogramText(const std::string& name) const;

  std::atomic<uint64_t> connectionsAccepted{0};
  std::atomic<uint64_t> connectionsBlocked{0};
  std::atomic<uint64_t> connectionsRefused{0};
  std::atomic<uint64_t> connectionsBanished{0};
  std::atomic<uint64_t> commandsDropped{0};
  std::atomic<uint64_t> framesReceived{0};
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> framesSent{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> logins{0};
  std::atomic<uint64_t> statusQueriesDropped{0};

 private:
  Metrics() = default;

  // Per bucket (not cumulative); the last slot counts logins above every bound.
  std::array<std::atomic<uint64_t>, LoginBuckets.size() + 1> loginBuckets_{};
  std::atomic<uint64_t> loginMicroseconds_{0};
};

}  // namespace kavora::base
