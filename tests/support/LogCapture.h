#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Collects every log line while it exists (lines come from any thread) and
// lets a test wait for one. Only one may exist at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each without the time stamp and its line end, e.g.
  // "INFO: Refused Session".
  std::vector<std::string> Lines() const;
  // Waits until a line equal to `line` has been written `times` times.
  bool WaitFor(const std::string& line, int times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  int Count(const std::string& line) const;

 private:
  int CountLocked(const std::string& line) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};
