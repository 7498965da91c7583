#include <kavora/base/RateWindow.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace kavora::base {

namespace {
// The window halves its weight and length once it is this old.
constexpr int64_t HalvingAgeSeconds = 30;
}  // namespace

RateWindow::RateWindow(int64_t start) : start_(start) {}

void RateWindow::Add(int32_t bytes, int64_t now) {
  // Saturate rather than overflow on an absurdly fast peer.
  const int64_t sum = static_cast<int64_t>(bytes_) + bytes;
  bytes_ = static_cast<int32_t>(
      std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  const int64_t elapsed = now - start_;
  if (elapsed >= HalvingAgeSeconds) {
    bytes_ /= 2;
    start_ = now - elapsed / 2;
  }
}

double RateWindow::Rate(int64_t now) const {
  // Younger than a second (or a clock that went back) counts as one second.
  const int64_t elapsed = std::max<int64_t>(now - start_, 1);
  return static_cast<double>(bytes_) / static_cast<double>(elapsed);
}

bool RateWindow::AddsPlainly(std::size_t bytes, int64_t last) const {
  return last - start_ < HalvingAgeSeconds &&
         bytes <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max() - std::max<int32_t>(bytes_, 0));
}

bool RateWindow::StaysBelow(std::size_t bytes, int64_t at, double limit) const {
  const int64_t elapsed = std::max<int64_t>(at - start_, 1);
  return (static_cast<double>(bytes_) + static_cast<double>(bytes)) / static_cast<double>(elapsed) < limit;
}

}  // namespace kavora::base
