/*
 * Stores log lines through an observer set on the process-wide logger, from construction to
 * destruction. The observer appends under the mutex and then wakes waiters, while the readers
 * count or copy lines under that same mutex.
 */
#include "support/LogCapture.h"

#include <kavora/base/Logger.h>

#include <algorithm>

using namespace kavora::base;

namespace {

// "YYYY-MM-DDTHH:MM:SS>  " in front of every line.
constexpr std::size_t StampBytes = 19 + 3;

}  // namespace

LogCapture::LogCapture() {
  Logger::Instance().SetObserver([this](const std::string& line) {
    // The stamp is cut by length alone; a line shorter than 22 bytes is kept whole.
    std::string text = line.size() >= StampBytes ? line.substr(StampBytes) : line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(text));
    }
    changed_.notify_all();
  });
}

LogCapture::~LogCapture() { Logger::Instance().SetObserver({}); }

std::size_t LogCapture::Size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::vector<std::string> LogCapture::Since(std::size_t from) const {
  std::lock_guard lock(mutex_);
  // Keeps the start iterator from passing the end.
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

bool LogCapture::WaitFor(const std::string& line, std::size_t times, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Lines captured before the call count too, so this may return at once.
  return changed_.wait_for(lock, timeout, [&] { return CountLocked(line) >= times; });
}

std::size_t LogCapture::Count(const std::string& line) const {
  std::lock_guard lock(mutex_);
  return CountLocked(line);
}

// The caller must already hold the mutex, which is not recursive.
std::size_t LogCapture::CountLocked(const std::string& line) const {
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}
