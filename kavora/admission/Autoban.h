#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace kavora::admission {

// Counts the refusals and banishments of each address (as the per-address
// limits count it) and turns an address away for a while once it had too
// many within a short window. The table is bounded: when it is full, records
// that no longer matter go first, and an address that finds no room is not
// counted. Loop thread only.
class Autoban {
 public:
  using Clock = std::chrono::steady_clock;
  struct Settings {
    int count = 0;  // 0 or less: off
    std::chrono::seconds window{60};
    std::chrono::seconds duration{300};
  };

  static constexpr std::size_t MaxTrackedAddresses = 4096;

  // True while `address` is banned.
  bool Banned(const std::string& address, Clock::time_point now) const;
  // One refusal or banishment of `address`; true when it starts a ban, which
  // the caller reports once.
  bool Note(const std::string& address, Clock::time_point now, const Settings& settings);
  std::size_t Tracked() const { return records_.size(); }

 private:
  struct Record {
    int count = 0;
    Clock::time_point windowStart;
    Clock::time_point bannedUntil;
  };
  // Makes room for one more record; false when every record is a running ban.
  bool MakeRoom(Clock::time_point now, const Settings& settings);

  std::unordered_map<std::string, Record> records_;
};

}  // namespace kavora::admission
