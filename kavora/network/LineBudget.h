#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavora::network {

// A connection's share of the log: every line it causes, INFO and ERROR alike,
// counts against at most MaxLinesPerSecond lines and MaxBytesPerSecond bytes of
// message in any one second. A full login with its profile, or chat at human
// rates, stays far inside; a flood is cut. Lines beyond the share are counted,
// and the count is written as one line at the first line of a later second (or
// when the budget goes). Every line also goes through the process-wide budget
// of Logger::WriteLimited, in the users' share once the connection has a user.
class LineBudget {
 public:
  static constexpr int MaxLinesPerSecond = 20;
  static constexpr std::size_t MaxBytesPerSecond = 16384;

  LineBudget() = default;
  ~LineBudget();
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // `source` names the connection in the line about suppressed ones; `user`
  // tells whether it has a logged-in user.
  void Info(const std::string& message, const std::string& source, bool user = false);
  void Error(const std::string& message, const std::string& source, bool user = false);
  // As Info and Error, at a given second of a steady clock.
  void Write(bool error, const std::string& message, const std::string& source, int64_t second, bool user = false);

  // Lines held back and not yet reported.
  uint64_t Suppressed() const { return suppressed_; }

 private:
  static int64_t Now();
  void ReportSuppressed();

  int64_t second_ = INT64_MIN;
  int written_ = 0;
  std::size_t bytes_ = 0;
  uint64_t suppressed_ = 0;
  std::string source_;
  bool user_ = false;
};

}  // namespace kavora::network
