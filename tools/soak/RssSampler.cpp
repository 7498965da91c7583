/*
 * Records a timed series of readings and sums it up by phase. A background thread and the callers
 * all add samples through Take, and one mutex guards the samples and the current phase.
 */
#include "RssSampler.h"

#include <algorithm>

RssSampler::RssSampler(std::function<long()> read, std::chrono::milliseconds interval)
    : read_(std::move(read)), interval_(interval), begin_(std::chrono::steady_clock::now()), phase_("setup") {
  thread_ = std::thread([this] {
    while (!stop_) {
      Take();
      std::this_thread::sleep_for(interval_);
    }
  });
}

RssSampler::~RssSampler() {
  // The thread sees the flag only after its sleep, so destruction can take up to one interval.
  stop_ = true;
  thread_.join();
}

void RssSampler::SetPhase(const std::string& phase) {
  Take();  // the old phase's last sample
  {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = phase;
  }
  Take();  // the new phase's first sample
}

void RssSampler::SampleNow() { Take(); }

void RssSampler::Take() {
  // Read outside the lock, so a slow reading blocks nobody. Two threads may call read_ at once,
  // and it must allow that.
  const long kib = read_();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.push_back({seconds, kib, phase_});
}

std::vector<RssSampler::Sample> RssSampler::Samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

RssSampler::Summary RssSampler::Of(const std::string& phase) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Readings of 100, 300 and 200 give start 100, peak 300 and end 200. An unknown phase gives
  // zeros.
  Summary s;
  bool first = true;
  for (const Sample& sample : samples_) {
    if (sample.phase != phase) continue;
    if (first) s.start = sample.kib;
    first = false;
    s.peak = std::max(s.peak, sample.kib);
    s.end = sample.kib;
  }
  return s;
}
