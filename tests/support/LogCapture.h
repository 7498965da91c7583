#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// Collects every log line while it exists (lines come from any thread), each
// without the time stamp and its line end, e.g. "INFO: Refused Session", and
// lets a test wait for one or look at what one step logged. Only one may
// exist at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return Since(0); }
  std::size_t Size() const;
  // Lines from position `from` on.
  std::vector<std::string> Since(std::size_t from) const;
  std::size_t Count(const std::string& line) const;
  // Waits until a line equal to `line` has been written `times` times in all.
  bool WaitFor(const std::string& line, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::size_t CountLocked(const std::string& line) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};
