#pragma once

#include <boost/format.hpp>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// The one process-wide log. Every line goes to the debugger channel (a no-op on
// this platform), standard output and the file ./log/log_<start time>.txt, each
// flushed before Write returns.
class Logger {
 public:
  using Observer = std::function<void(const std::string& line)>;

  static Logger& Instance();

  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(const std::string& prefix, const std::string& message);

  // The log file's path, "./log/log_YYYY-MM-DDTHH_MM_SS.txt".
  const std::string& FilePath() const { return filePath_; }

  // Hands every finished line to the observer as well; tests read the log
  // through it. An empty observer removes it.
  void SetObserver(Observer observer);

 private:
  Logger();

  std::mutex mutex_;
  std::string filePath_;
  std::ofstream file_;
  Observer observer_;
};

// The text with every control character written out (\n, \r, \t, \xNN), so
// that text from a client can never start a line of its own in the log.
// Bytes from 0x80 up stay as they are: UTF-8 text passes unchanged.
std::string EscapeControlCharacters(std::string_view text);

// The local time as YYYY-MM-DDTHH:MM:SS. Throws std::runtime_error when the
// clock cannot be turned into local time.
std::string LocalTimeText();

inline void LogInfo(const std::string& message) { Logger::Instance().Write("INFO: ", message); }
inline void LogError(const std::string& message) { Logger::Instance().Write("ERROR: ", message); }

// Fills the standard library's lazily built character tables before a first
// format on each of two threads could race to write them.
void PrepareFormatting();

template <class... Args>
std::string FormatText(const std::string& format, const Args&... args) {
  PrepareFormatting();
  boost::format f(format);
  (f % ... % args);
  return f.str();
}

template <class Arg, class... Args>
void LogInfo(const std::string& format, const Arg& arg, const Args&... args) {
  LogInfo(FormatText(format, arg, args...));
}

template <class Arg, class... Args>
void LogError(const std::string& format, const Arg& arg, const Args&... args) {
  LogError(FormatText(format, arg, args...));
}
