#pragma once

#include <cstdint>
#include <string>

namespace network {

// A connection's share of the log: at most MaxErrorLinesPerSecond ERROR lines
// in any one second. Lines beyond that are counted, and the count is written
// as one line at the first error of a later second (or when the budget goes),
// so a hostile peer cannot fill the disk through the log.
class LineBudget {
 public:
  static constexpr int MaxErrorLinesPerSecond = 10;

  LineBudget() = default;
  ~LineBudget();
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // `source` names the connection in the line about suppressed ones.
  void Error(const std::string& message, const std::string& source);
  // As Error, at a given second of a steady clock.
  void Error(const std::string& message, const std::string& source, int64_t second);

  // Lines held back and not yet reported.
  uint64_t Suppressed() const { return suppressed_; }

 private:
  void ReportSuppressed();

  int64_t second_ = INT64_MIN;
  int written_ = 0;
  uint64_t suppressed_ = 0;
  std::string source_;
};

}  // namespace network
