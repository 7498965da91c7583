#include <kavora/base/Metrics.h>

#include <algorithm>
#include <cstdio>

namespace kavora::base {

Metrics& Metrics::Instance() {
  static Metrics metrics;
  return metrics;
}

void Metrics::RecordLogin(std::chrono::steady_clock::duration took) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const double seconds = static_cast<double>(micros) / 1e6;
  const auto bucket = std::lower_bound(LoginBuckets.begin(), LoginBuckets.end(), seconds) - LoginBuckets.begin();
  Add(loginBuckets_[static_cast<std::size_t>(bucket)]);
  Add(loginMicroseconds_, static_cast<uint64_t>(std::max<int64_t>(micros, 0)));
  Add(logins);
}

std::string Metrics::LoginHistogramText(const std::string& name) const {
  std::string text;
  uint64_t cumulative = 0;
  char line[256];
  for (std::size_t i = 0; i < LoginBuckets.size(); ++i) {
    cumulative += Read(loginBuckets_[i]);
    std::snprintf(line, sizeof line, "%s_bucket{le=\"%g\"} %llu\n", name.c_str(), LoginBuckets[i],
                  static_cast<unsigned long long>(cumulative));
    text += line;
  }
  cumulative += Read(loginBuckets_.back());
  std::snprintf(line, sizeof line, "%.6f", static_cast<double>(Read(loginMicroseconds_)) / 1e6);
  text += name + "_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
  text += name + "_sum " + line + "\n";
  text += name + "_count " + std::to_string(cumulative) + "\n";
  return text;
}

}  // namespace kavora::base
