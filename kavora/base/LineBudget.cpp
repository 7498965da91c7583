#include <kavora/base/LineBudget.h>

#include <kavora/base/Clock.h>
#include <kavora/base/Logger.h>

#include <algorithm>
#include <chrono>

namespace kavora::base {

LineBudget::LineBudget(Wake wake) : wake_(std::move(wake)) {}

LineBudget::~LineBudget() {
  try {
    ReportHeldBack();
  } catch (...) {
    // A log that fails now has nowhere to report it.
  }
}

int LineBudget::BurstFor(int capacity) { return std::max(MinBurstLines, capacity + BurstBeyondCapacity); }

void LineBudget::SetBurst(int lines) {
  burst_ = std::max(lines, 1);
  milliLines_ = std::min(milliLines_, int64_t{burst_} * 1000);
}

void LineBudget::Info(const std::string& message, const std::string& source, bool user) {
  Write(false, message, source, Clock::SteadyMilliseconds(), user);
}

void LineBudget::Error(const std::string& message, const std::string& source, bool user) {
  Write(true, message, source, Clock::SteadyMilliseconds(), user);
}

void LineBudget::Refill(int64_t now) {
  // A clock read from before the first call or going back refills nothing.
  if (lastRefill_ != INT64_MIN && now > lastRefill_) {
    const int64_t elapsed = std::min<int64_t>(now - lastRefill_, int64_t{burst_} * 1000);
    milliLines_ = std::min(milliLines_ + elapsed * LinesPerSecond, int64_t{burst_} * 1000);
  }
  if (lastRefill_ == INT64_MIN || now > lastRefill_) lastRefill_ = now;
  if (now / 1000 != second_) {
    second_ = now / 1000;
    bytes_ = 0;
  }
}

void LineBudget::Emit(bool error, const std::string& message, bool user, bool kept) const {
  const base::Logger::Share share = user ? base::Logger::Share::Users : base::Logger::Share::Others;
  if (kept) {
    base::LogKept(error, message, share);
  } else {
    error ? base::LogErrorLimited(message, share) : base::LogInfoLimited(message, share);
  }
}

void LineBudget::Write(bool error, const std::string& message, const std::string& source, int64_t now, bool user) {
  Refill(now);
  // A count waiting for a second or more goes before the next line.
  if (suppressed_ > 0 && now - heldSince_ >= 1000) ReportHeldBack();
  const std::size_t left = MaxBytesPerSecond - std::min(bytes_, MaxBytesPerSecond);
  if (milliLines_ >= 1000 && left > 0) {
    if (message.size() <= left) {
      milliLines_ -= 1000;
      bytes_ += message.size();
      Emit(error, message, user);
      return;
    }
    // Cut to what is left, its size noted, at a character boundary.
    const std::string note = base::FormatText(" [cut: %d bytes]", message.size());
    if (left > note.size()) {
      std::size_t keep = left - note.size();
      while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
      milliLines_ -= 1000;
      bytes_ = MaxBytesPerSecond;
      Emit(error, message.substr(0, keep) + note, user);
      return;
    }
  }
  if (suppressed_ == 0) {
    heldSince_ = now;
    if (wake_) wake_();
  }
  ++suppressed_;
  source_ = source;
  user_ = user;
}

void LineBudget::Final(bool error, const std::string& message, bool user) { Final(error, message, user, Clock::SteadyMilliseconds()); }

void LineBudget::Final(bool error, const std::string& message, bool user, int64_t now) {
  ReportHeldBack(true);
  // Taken from the bucket all the same, so that the lines after it stay within.
  Refill(now);
  milliLines_ = std::max<int64_t>(milliLines_ - 1000, 0);
  bytes_ += message.size();
  Emit(error, message, user, true);
}

void LineBudget::ReportAfterASecond(boost::asio::steady_timer& timer) {
  timer.expires_after(std::chrono::seconds(1));
  timer.async_wait([this](const boost::system::error_code& error) {
    if (!error) ReportHeldBack();
  });
}

void LineBudget::ReportHeldBack(bool kept) {
  if (suppressed_ == 0) return;
  const uint64_t count = suppressed_;
  suppressed_ = 0;
  // A literal, not a static string: a budget may go during static destruction.
  static constexpr char Format[] =
      "Suppressed %d more lines from %s (a burst of %d lines, then at most %d lines and %d bytes a second)";
  Emit(true, base::FormatText(Format, count, source_, burst_, LinesPerSecond, MaxBytesPerSecond), user_, kept);
}

}  // namespace kavora::base
