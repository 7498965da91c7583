/*
 * Limits how many log lines and bytes one holder writes per second and counts the rest. Write does
 * the accounting for Info and Error; the count of dropped lines is logged when a line arrives in
 * another second, or on destruction.
 */
#include <kavora/network/LineBudget.h>

#include <kavora/base/Logger.h>

#include <chrono>

namespace kavora::network {

LineBudget::~LineBudget() {
  try {
    ReportSuppressed();
  } catch (...) {
    // A log that fails now has nowhere to report it.
  }
}

int64_t LineBudget::Now() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

void LineBudget::Info(const std::string& message, const std::string& source, bool user) {
  Write(false, message, source, Now(), user);
}

void LineBudget::Error(const std::string& message, const std::string& source, bool user) {
  Write(true, message, source, Now(), user);
}

void LineBudget::Write(bool error, const std::string& message, const std::string& source, int64_t second,
                       bool user) {
  const base::Logger::Share share = user ? base::Logger::Share::Users : base::Logger::Share::Others;
  // Reported before the counters restart, since the count belongs to the second that has ended.
  if (second != second_) {
    ReportSuppressed();
    second_ = second;
    written_ = 0;
    bytes_ = 0;
  }
  // A line that starts within the share is written whole.
  if (written_ < MaxLinesPerSecond && bytes_ < MaxBytesPerSecond) {
    ++written_;
    bytes_ += message.size();
    error ? base::LogErrorLimited(message, share) : base::LogInfoLimited(message, share);
    return;
  }
  ++suppressed_;
  // Only the latest dropped line's source and share are kept, so the report names that one even if
  // the count covers several.
  source_ = source;
  user_ = user;
}

void LineBudget::ReportSuppressed() {
  if (suppressed_ == 0) return;
  const uint64_t count = suppressed_;
  // Cleared before logging, so a log call that throws does not get the same count reported again.
  suppressed_ = 0;
  base::LogErrorLimited(base::FormatText("Suppressed %d more lines from %s (at most %d lines and %d bytes a second)", count,
                             source_, MaxLinesPerSecond, MaxBytesPerSecond),
                  user_ ? base::Logger::Share::Users : base::Logger::Share::Others);
}

}  // namespace kavora::network
