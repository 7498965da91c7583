#pragma once

#include <kavora/client/RsaKeyPair.h>
#include <kavora/harness/ServerProcess.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Hostile clients of the second round, each run next to the well-behaved
// clients by RunNetworkAttack under the settings of a real server (the
// example config: receive limits 10240 and 20480, capacity 20, 8 per address,
// login deadline 30 s):
//   "fake-login"   20 sockets that send an empty Register and then nothing;
//                  fresh players probe whether they get in
//   "one-host"     one host holds slots from 24 loopback addresses, then
//                  floods with connections that are refused
//   "compressed"   public 65 KB texts that pack into a few hundred bytes,
//                  next to players reading at 100 KB/s, 300 KB/s and 1 MB/s
//   "user-table"   Registers that fill the user table, then empty
//                  ProfileUpdates; a probe measures the loop's round trip
//   "noisy"        legal but loud: StageRequests, one-byte frames just over
//                  the first limit, and a reconnect loop that gets banished
//   "distinct-ids" (raised limits, 150 sessions) private messages (under 1 MiB) naming
//                  140,000 distinct ids that no session holds; a probe
//                  measures the round trip
namespace rows {

using Clock = std::chrono::steady_clock;
using Counts = std::map<std::string, uint64_t>;
using Key = std::shared_ptr<const kavora::client::RsaKeyPair>;

// The receive limits and other members of the example config, each with its
// leading comma.
inline constexpr const char* ExampleSettings =
    ", \"receive_limit_1\": 10240, \"receive_limit_2\": 20480, \"capacity\": 20, "
    "\"max_connections_per_address\": 8, \"login_timeout_seconds\": 30";

Counts FakeLogins(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);
Counts OneHost(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);
Counts Compressed(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);
Counts UserTable(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);
Counts Noisy(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);
Counts DistinctIds(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);

}  // namespace rows
