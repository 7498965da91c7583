#pragma once

#include <cstddef>
#include <functional>

namespace kavora::network {

// The bytes queued for writing on all sessions of one server. Sessions report
// what they add and what leaves; the owner learns once per excess, on the
// loop, when the total went over the limit.
class WriteBudget {
 public:
  WriteBudget(std::size_t limit, std::function<void()> onExceeded)
      : limit_(limit), onExceeded_(std::move(onExceeded)) {}

  void Add(std::size_t bytes) { total_ += bytes; }
  void Remove(std::size_t bytes) { total_ -= bytes < total_ ? bytes : total_; }
  std::size_t Total() const { return total_; }
  bool Exceeded() const { return total_ > limit_; }
  std::size_t Limit() const { return limit_; }

  // True when the caller should post the owner's check; false while one is
  // already on its way.
  bool ClaimCheck() {
    if (checkPending_) return false;
    checkPending_ = true;
    return true;
  }
  void RunCheck() {
    checkPending_ = false;
    if (onExceeded_) onExceeded_();
  }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  bool checkPending_ = false;
  std::function<void()> onExceeded_;
};

}  // namespace kavora::network
