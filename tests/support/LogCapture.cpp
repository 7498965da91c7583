#include "support/LogCapture.h"

#include "server/Logger.h"

#include <algorithm>

namespace {

// "YYYY-MM-DDTHH:MM:SS>  " in front of every line.
constexpr std::size_t StampBytes = 19 + 3;

}  // namespace

LogCapture::LogCapture() {
  Logger::Instance().SetObserver([this](const std::string& line) {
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

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::WaitFor(const std::string& line, int times, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return CountLocked(line) >= times; });
}

int LogCapture::Count(const std::string& line) const {
  std::lock_guard lock(mutex_);
  return CountLocked(line);
}

int LogCapture::CountLocked(const std::string& line) const {
  return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
}
