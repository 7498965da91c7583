#pragma once

#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kavora::base {

// A connection's share of the log: every line it causes, INFO and ERROR alike,
// takes one line from a bucket that holds a burst of BurstLines() and refills
// at LinesPerSecond, and its message bytes from at most MaxBytesPerSecond in
// any one second of a steady clock. The burst covers a client joining a full
// stage (a profile request for every user) and ordinary bursts of chat; a
// flood is cut to the sustained rate. A line longer than what is left of the
// second's bytes is cut to it, with its full size noted; a second's bytes
// never exceed the budget. Lines beyond the share are counted, and the count
// is written as one line at most a second after the first line held back:
// through the wake call the owner arranges, or at the next line written. A
// line that ends the connection (Final) is never held back, and the count
// goes before it. Every line also goes through the process-wide budget of
// Logger::WriteLimited, in the users' share once the connection has a user;
// the ending line and the count before it are charged there too but never
// held back (Logger::WriteKept).
class LineBudget {
 public:
  static constexpr int LinesPerSecond = 20;
  // The burst is at least this, and at least a stage's capacity + 50.
  static constexpr int MinBurstLines = 120;
  static constexpr int BurstBeyondCapacity = 50;
  static constexpr std::size_t MaxBytesPerSecond = 16384;
  // Called once whenever a line is held back while no count is waiting; the
  // owner calls ReportHeldBack about a second later.
  using Wake = std::function<void()>;

  explicit LineBudget(Wake wake = {});
  ~LineBudget();
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // The burst for a stage of `capacity` users.
  static int BurstFor(int capacity);
  // Takes effect at once; the bucket keeps what it holds up to the new size.
  void SetBurst(int lines);
  int BurstLines() const { return burst_; }

  // `source` names the connection in the line about suppressed ones; `user`
  // tells whether it has a logged-in user.
  void Info(const std::string& message, const std::string& source, bool user = false);
  void Error(const std::string& message, const std::string& source, bool user = false);
  // As Info and Error, at a given millisecond of a steady clock.
  void Write(bool error, const std::string& message, const std::string& source, int64_t millisecond,
             bool user = false);
  // The line that ends the connection or says why it ends: never held back.
  void Final(bool error, const std::string& message, bool user = false);
  void Final(bool error, const std::string& message, bool user, int64_t millisecond);
  // Writes the count of lines held back, if any.
  // `kept`: past the process's budget too, as before the ending line.
  void ReportHeldBack(bool kept = false);
  // Has `timer` call ReportHeldBack a second from now: what a wake does.
  // The timer goes with the budget's owner; a cancelled wait touches nothing.
  void ReportAfterASecond(boost::asio::steady_timer& timer);

  // Lines held back and not yet reported.
  uint64_t Suppressed() const { return suppressed_; }

 private:
  void Refill(int64_t millisecond);
  // `kept`: past the process's budget too (the ending line and the count).
  void Emit(bool error, const std::string& message, bool user, bool kept = false) const;

  Wake wake_;
  int burst_ = MinBurstLines;
  // Lines in the bucket, in thousandths, as of lastRefill_.
  int64_t milliLines_ = int64_t{MinBurstLines} * 1000;
  int64_t lastRefill_ = INT64_MIN;
  int64_t second_ = INT64_MIN;
  std::size_t bytes_ = 0;
  uint64_t suppressed_ = 0;
  int64_t heldSince_ = 0;
  std::string source_;
  bool user_ = false;
};

}  // namespace kavora::base
