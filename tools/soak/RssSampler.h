#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Samples a value (the server's resident memory) at a fixed interval on a
// thread of its own, tagging each sample with the scenario running then.
class RssSampler {
 public:
  struct Sample {
    double seconds;
    long kib;
    std::string phase;
  };
  struct Summary {
    long start = 0, peak = 0, end = 0;
  };

  RssSampler(std::function<long()> read, std::chrono::milliseconds interval);
  ~RssSampler();

  void SetPhase(const std::string& phase);
  // Takes one sample now, outside the interval.
  void SampleNow();
  std::vector<Sample> Samples() const;
  // Figures over the samples of one phase.
  Summary Of(const std::string& phase) const;

 private:
  void Take();

  std::function<long()> read_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point begin_;
  mutable std::mutex mutex_;
  std::string phase_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
