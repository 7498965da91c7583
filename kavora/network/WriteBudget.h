#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace kavora::network {

// The bytes queued for writing on all sessions of one server. Sessions report
// what they add and what leaves; the owner learns once per excess, on the
// loop, when the total went over the limit.
//
// Before that, reading pauses: once the total is above a quarter of the
// limit, a logged-in connection whose read completes parks instead of
// reading on, until the total is below an eighth. A relay offered more than
// it can write then slows its senders down through TCP flow control rather
// than queueing towards the limit, where connections are ended. One peer
// that does not read holds at most its own queue's limit (16 MiB), too
// little to pause the others.
class WriteBudget {
 public:
  WriteBudget(std::size_t limit, std::function<void()> onExceeded)
      : limit_(limit), pauseAbove_(limit / 4), resumeBelow_(limit / 8), onExceeded_(std::move(onExceeded)) {}

  void Add(std::size_t bytes) {
    total_ += bytes;
    if (total_ > pauseAbove_) readsPaused_ = true;
  }
  void Remove(std::size_t bytes) {
    total_ -= bytes < total_ ? bytes : total_;
    if (readsPaused_ && total_ < resumeBelow_) ResumeReads();
  }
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

  bool ReadsPaused() const { return readsPaused_; }
  // A reader that found reads paused: `resume` runs once they resume. Each
  // reader parks at most once per pause, so there are never more than
  // connections here.
  void Park(std::function<void()> resume) { parked_.push_back(std::move(resume)); }
  std::size_t Parked() const { return parked_.size(); }

 private:
  void ResumeReads() {
    readsPaused_ = false;
    std::vector<std::function<void()>> parked;
    parked.swap(parked_);
    for (const auto& resume : parked) resume();
  }

  std::size_t limit_;
  std::size_t pauseAbove_;
  std::size_t resumeBelow_;
  bool readsPaused_ = false;
  std::vector<std::function<void()>> parked_;
  std::size_t total_ = 0;
  bool checkPending_ = false;
  std::function<void()> onExceeded_;
};

}  // namespace kavora::network
