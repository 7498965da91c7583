#pragma once

#include <kavora/client/RsaKeyPair.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// The hostile scenarios, each run for a time (or a count) against the server
// on a loopback port. Every scenario counts what it did under named counters.
class Scenarios {
 public:
  using Clock = std::chrono::steady_clock;
  using Counts = std::map<std::string, uint64_t>;

  Scenarios(uint16_t port, std::shared_ptr<const kavora::client::RsaKeyPair> key);

  // Clients that connect and drop: right away, after logging in, or after the
  // first command, half of them with an orderly close and half with a reset.
  // At most `maxLogins` of them register: each registered user stays in the
  // server's store for 30 minutes after it left, by design.
  Counts Churn(Clock::time_point until, int workers, uint64_t maxLogins);
  // Clients that send garbage, frames without a delimiter, oversized bodies,
  // compressed frames that lie about their size and undecipherable frames.
  Counts Garbage(Clock::time_point until, int workers);
  // Clients that log in and stop reading while others flood everybody with
  // public messages of `messageBytes` at `rate` messages a second each.
  Counts Flood(Clock::time_point until, int stalled, int flooders, int rate, std::size_t messageBytes);
  // Plain connect (wait for Welcome) and disconnect, `cycles` times.
  Counts Cycles(int cycles);

 private:
  uint16_t port_;
  std::shared_ptr<const kavora::client::RsaKeyPair> key_;
};
