/*
 * Receives lines from the Logger through an observer, trims them and stores them under mutex_,
 * then wakes the waiting tests. Readers take the same lock and return copies or counts, so their
 * results stay valid while other threads log.
 */
#include "support/HandlerLog.h"

#include "server/Logger.h"

#include <algorithm>

HandlerLog::HandlerLog() {
  Logger::Instance().SetObserver([this](const std::string& line) { Add(line); });
}

// The observer holds a pointer to this object, so it is removed before the members go.
HandlerLog::~HandlerLog() { Logger::Instance().SetObserver({}); }

void HandlerLog::Add(const std::string& raw) {
  std::string line = raw;
  const auto mark = line.find(">  ");
  // The mark is three characters long: "...>  INFO: x" becomes "INFO: x". A line without it is
  // kept whole.
  if (mark != std::string::npos) line.erase(0, mark + 3);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
}

std::size_t HandlerLog::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

std::vector<std::string> HandlerLog::Since(std::size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A position at or past the end gives an empty list; going on would move the iterator beyond the
  // end.
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

// The caller must hold mutex_. Locking here would deadlock WaitFor, whose condition runs with the
// lock held.
std::size_t HandlerLog::CountLocked(const std::string& line) const {
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::size_t HandlerLog::Count(const std::string& line) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CountLocked(line);
}

bool HandlerLog::WaitFor(const std::string& line, std::size_t times, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first sleep, so lines logged earlier count. A timeout
  // returns false.
  return changed_.wait_for(lock, timeout, [&] { return CountLocked(line) >= times; });
}
