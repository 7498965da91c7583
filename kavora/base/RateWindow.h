#pragma once

#include <cstddef>
#include <cstdint>

namespace kavora::base {

// A byte counter over a window that halves its weight and its length each
// time it is 30 seconds old or more. Times are whole seconds of the steady
// clock (Now).
class RateWindow {
 public:
  explicit RateWindow(int64_t start);

  void Add(int32_t bytes, int64_t now);
  // Bytes per second; a window younger than one second counts as one second.
  double Rate(int64_t now) const;

  // Whether adding up to `bytes` by `last` only adds to the count: the
  // window neither halves nor saturates.
  bool AddsPlainly(std::size_t bytes, int64_t last) const;
  // Whether the rate stays below `limit` at `at` and later with up to `bytes` more.
  bool StaysBelow(std::size_t bytes, int64_t at, double limit) const;

  int64_t Start() const { return start_; }
  int32_t Bytes() const { return bytes_; }

 private:
  int64_t start_;
  int32_t bytes_ = 0;
};

}  // namespace kavora::base
