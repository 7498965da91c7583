#pragma once

#include <kavora/admission/Autoban.h>
#include <kavora/admission/BanList.h>
#include <kavora/base/Clock.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavora::base {
struct Config;
}  // namespace kavora::base

namespace kavora::admission {

// Decides whether a new game connection is let in: the configured blocking
// patterns and the operators' bans, then the autoban, then the capacity (or a
// drain) and the per-address limit, in that order. It only judges; the
// acceptor sends, closes, counts and logs as the verdict says. Owns the ban
// list and the autoban table. Loop thread only.
class Gate {
 public:
  // The settings it judges by, taken from the configuration.
  struct Policy {
    std::vector<std::string> blockingPatterns;
    int32_t capacity = 0;
    // 0 or less: no per-address limit.
    int32_t maxPerAddress = 0;
    int ipv6PrefixLength = 128;
    Autoban::Settings autoban;

    static Policy Of(const base::Config& config);
  };

  // What the server holds when the connection arrives.
  struct Occupancy {
    // Connections that hold a socket.
    int32_t connections = 0;
    // The same from one address group; asked only when the limit applies.
    std::function<int32_t(const std::string& group)> connectionsFrom;
    // A drain turns everybody away like a full server.
    bool draining = false;
  };

  // The clocks a judgement reads: the bans' Unix seconds and the autoban's.
  struct Moment {
    int64_t unixSeconds = 0;
    Autoban::Clock::time_point steady;
    static Moment Now();
  };

  struct Verdict {
    enum class Kind {
      Admit,
      // A blocking pattern or a ban matches: closed without an answer.
      Blocked,
      // The autoban holds the group: answered ServerFull, no line, no
      // "Active connection" line after it either.
      Autobanned,
      // Full or draining: answered ServerFull; nobody's misuse.
      Full,
      // The group holds its limit already: answered ServerFull, and counted
      // towards the autoban (NoteMisuse).
      OverAddressLimit,
    };
    Kind kind = Kind::Admit;
    // The peer as shown and logged, and as the per-address limits count it.
    std::string address;
    std::string group;
    // The INFO line the refusal logs (within the log budget); empty: none.
    std::string line;
  };

  // `bansFile` as BanList takes it.
  Gate(std::string bansFile, Policy policy);

  void SetPolicy(Policy policy) { policy_ = std::move(policy); }
  const Policy& CurrentPolicy() const { return policy_; }

  Verdict Judge(const boost::asio::ip::address& peer, const Occupancy& occupancy,
                const Moment& at = Moment::Now()) const;

  // A refusal over the address limit, or a banishment, of `group`; returns
  // the line to log when it starts an autoban.
  std::optional<std::string> NoteMisuse(const std::string& group,
                                        Autoban::Clock::time_point now = base::Clock::SteadyNow());

  BanList& Bans() { return bans_; }

 private:
  bool IsBlocked(const std::string& address) const;

  Policy policy_;
  BanList bans_;
  Autoban autoban_;
};

}  // namespace kavora::admission
