#pragma once

#include <kavora/base/LogFile.h>

#include <boost/format.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kavora::base {

// The one process-wide log. Every line goes to the debugger channel (a no-op on
// this platform), standard output and the file ./log/log_<start time>.txt, each
// flushed before Write returns. When standard output is the journal
// (JOURNAL_STREAM names it), its copy carries the journal's priority prefix
// in place of the time stamp (JournalStream.h).
//
// A file write that fails (a full disk) is told once on the console, the line
// is counted as lost, and every later line is tried again; the file never holds
// a torn line. Lines that connections cause go through WriteLimited, which keeps
// them together within a budget of lines and bytes a second, with room for a
// burst of BurstSeconds' worth (a login storm); what it holds back is told in
// one line a second. Connections with a logged-in user and everything else
// (connections without one, refused ones) have half the budget each, so a flood
// of connections that never log in cannot silence the players' lines.
class Logger {
 public:
  using Observer = std::function<void(const std::string& line)>;

  // The budget of connection-caused lines until SetBudget changes it.
  static constexpr int DefaultLinesPerSecond = 1000;
  static constexpr int DefaultBytesPerSecond = 131072;
  // Unused budget is saved up to this many seconds' worth.
  static constexpr int BurstSeconds = 10;

  static Logger& Instance();

  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(const std::string& prefix, const std::string& message);
  // As Write, within the budget shared by everything that connections cause.
  // Whose half of the budget a line takes.
  enum class Share { Users, Others };
  void WriteLimited(const std::string& prefix, const std::string& message, Share share = Share::Others);
  // As WriteLimited, at a given second of a steady clock.
  void WriteLimited(const std::string& prefix, const std::string& message, Share share, int64_t second);
  // As WriteLimited, but never held back: for the line that says why a
  // connection ended and the count of what its own budget held back before
  // it, at most a few lines in a connection's life. The line still takes its
  // part of the budget, so the lines after it keep within.
  void WriteKept(const std::string& prefix, const std::string& message, Share share);
  void WriteKept(const std::string& prefix, const std::string& message, Share share, int64_t second);
  // Values below 1 leave that part of the budget as it is; either way the
  // burst starts full.
  void SetBudget(int linesPerSecond, int bytesPerSecond);
  // Writes the line about what the budget held back in an earlier second, if
  // anything; a timer calls it so that the line comes when a flood ends too.
  void ReportSuppressed();

  // Lines the file did not take, and lines the budget held back.
  uint64_t LostLines() const { return lost_.load(std::memory_order_relaxed); }
  uint64_t SuppressedLines() const { return suppressedTotal_.load(std::memory_order_relaxed); }

  // The log file's path, "./log/log_YYYY-MM-DDTHH_MM_SS.txt".
  const std::string& FilePath() const { return filePath_; }

  // Writes the file copy of every line to `file` from now on; tests put a
  // failing file in place. Null puts the start's file back.
  void ReplaceFile(std::unique_ptr<LogFile> file);

  // Hands every finished line to the observer as well; tests read the log
  // through it. An empty observer removes it.
  void SetObserver(Observer observer);

 private:
  Logger();

  static std::string Line(const std::string& prefix, const std::string& message);
  // With the lock held.
  void Emit(const std::string& line);
  void EmitSuppressed(int64_t now);
  // WriteLimited and WriteKept: `kept` lines are never held back.
  void WriteWithin(const std::string& prefix, const std::string& message, Share share, int64_t now, bool kept);
  void WriteFile(const std::string& line);
  void WriteConsole(const std::string& line);

  std::mutex mutex_;
  std::string filePath_;
  std::unique_ptr<LogFile> file_;
  // Standard output is the journal, as it was at the start.
  bool journal_ = false;
  // The file is failing: told once on the console until it takes a line again.
  bool fileFailing_ = false;
  uint64_t lostSinceFailing_ = 0;
  std::atomic<uint64_t> lost_{0};

  int linesPerSecond_ = DefaultLinesPerSecond;
  int bytesPerSecond_ = DefaultBytesPerSecond;
  // Each share's budget left, refilled each second up to the burst; bytes
  // may go below zero by the one line that started within it.
  struct Left {
    int64_t lines = 0;
    int64_t bytes = 0;
  };
  // Half the budget, in lines or bytes a second.
  static int64_t Half(int perSecond) { return (int64_t{perSecond} + 1) / 2; }
  void FillShares();
  int64_t second_ = INT64_MIN;
  Left left_[2];
  uint64_t suppressedLines_ = 0;
  uint64_t suppressedBytes_ = 0;
  std::atomic<uint64_t> suppressedTotal_{0};

  Observer observer_;
};

// The text with every control character written out (\n, \r, \t, \xNN; the
// C1 controls and U+2028, U+2029 in UTF-8 as \uXXXX), so that text from a
// client can never start a line of its own in the log, for a reader that
// knows Unicode either. Other bytes from 0x80 up stay as they are: UTF-8
// text passes unchanged.
std::string EscapeControlCharacters(std::string_view text);

// The local time as YYYY-MM-DDTHH:MM:SS. Throws std::runtime_error when the
// clock cannot be turned into local time.
std::string LocalTimeText();

inline void LogInfo(const std::string& message) { Logger::Instance().Write("INFO: ", message); }
inline void LogError(const std::string& message) { Logger::Instance().Write("ERROR: ", message); }
// Lines that a peer causes: within the process's budget for them.
inline void LogInfoLimited(const std::string& message, Logger::Share share = Logger::Share::Others) {
  Logger::Instance().WriteLimited("INFO: ", message, share);
}
inline void LogErrorLimited(const std::string& message, Logger::Share share = Logger::Share::Others) {
  Logger::Instance().WriteLimited("ERROR: ", message, share);
}
// The line that ends a connection: within the budget's count, never held back.
inline void LogKept(bool error, const std::string& message, Logger::Share share) {
  Logger::Instance().WriteKept(error ? "ERROR: " : "INFO: ", message, share);
}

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

}  // namespace kavora::base
