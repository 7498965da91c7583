/*
 * Sorts durations into histogram buckets and writes them out as cumulative text lines, with
 * relaxed atomic counters and no lock.
 */
#include <kavora/base/Metrics.h>

#include <algorithm>
#include <cstdio>

namespace kavora::base {

Metrics& Metrics::Instance() {
  static Metrics metrics;
  return metrics;
}

void Metrics::RecordLogin(std::chrono::steady_clock::duration took) {
  loginTimes_.Record(took);
  Add(logins);
}

Histogram::Histogram(std::span<const double> bounds) : bounds_(bounds.first(std::min(bounds.size(), MaxBounds))) {}

void Histogram::Record(std::chrono::steady_clock::duration took) {
  // A negative duration counts as zero; cast to unsigned below, it would add a huge amount to the
  // sum.
  const auto micros = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), 0);
  const double seconds = static_cast<double>(micros) / 1e6;
  // The first bound not below the value takes it: with bounds 0.05 and 0.1, 0.05 s goes to slot 0
  // and 0.07 s to slot 1. Above the last bound the index is `bounds_.size()`, the extra slot.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  Metrics::Add(buckets_[static_cast<std::size_t>(bucket)]);
  Metrics::Add(microseconds_, static_cast<uint64_t>(micros));
}

uint64_t Histogram::Count() const {
  uint64_t count = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) count += Metrics::Read(buckets_[i]);
  return count;
}

std::string Histogram::Text(const std::string& name) const {
  std::string text;
  uint64_t cumulative = 0;
  char line[256];
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += Metrics::Read(buckets_[i]);
    std::snprintf(line, sizeof line, "%s_bucket{le=\"%g\"} %llu\n", name.c_str(), bounds_[i],
                  static_cast<unsigned long long>(cumulative));
    text += line;
  }
  cumulative += Metrics::Read(buckets_[bounds_.size()]);
  std::snprintf(line, sizeof line, "%.6f", static_cast<double>(Metrics::Read(microseconds_)) / 1e6);
  text += name + "_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
  text += name + "_sum " + line + "\n";
  // The same total as the +Inf line, so the two agree even if a Record runs meanwhile.
  text += name + "_count " + std::to_string(cumulative) + "\n";
  return text;
}

}  // namespace kavora::base
