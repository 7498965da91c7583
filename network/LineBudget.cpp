/*
 * Limits error lines per steady-clock second. Both Error overloads end in the one taking a second:
 * with 25 errors in second 7, 10 are written, 15 counted, and the first error of second 8 reports
 * the 15.
 */
#include "network/LineBudget.h"

#include "base/Logger.h"

#include <chrono>

namespace network {

LineBudget::~LineBudget() {
  try {
    ReportSuppressed();
  } catch (...) {
    // A log that fails now has nowhere to report it.
  }
}

void LineBudget::Error(const std::string& message, const std::string& source) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  Error(message, source, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void LineBudget::Error(const std::string& message, const std::string& source, int64_t second) {
  if (second != second_) {
    ReportSuppressed();
    second_ = second;
    written_ = 0;
  }
  if (written_ < MaxErrorLinesPerSecond) {
    ++written_;
    LogError(message);
    return;
  }
  ++suppressed_;
  source_ = source;
}

void LineBudget::ReportSuppressed() {
  if (suppressed_ == 0) return;
  const uint64_t count = suppressed_;
  // Cleared before logging, so a log that throws cannot get the same lines counted twice.
  suppressed_ = 0;
  LogError("Suppressed %d more error lines from %s (at most %d a second)", count, source_,
           MaxErrorLinesPerSecond);
}

}  // namespace network
