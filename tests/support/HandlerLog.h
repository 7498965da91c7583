#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// Collects every log line while it lives, as "INFO: ..." or "ERROR: ..."
// without the time stamp and line end, with positions so that a test can look
// at what one step logged. Lines may come from any thread.
class HandlerLog {
 public:
  HandlerLog();
  ~HandlerLog();
  HandlerLog(const HandlerLog&) = delete;
  HandlerLog& operator=(const HandlerLog&) = delete;

  std::size_t Size() const;
  // Lines from position `from` on.
  std::vector<std::string> Since(std::size_t from) const;
  std::size_t Count(const std::string& line) const;
  // Waits until `line` has been logged `times` times in all.
  bool WaitFor(const std::string& line, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  void Add(const std::string& raw);
  std::size_t CountLocked(const std::string& line) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};
