#pragma once

#include "RowAttacks.h"

#include <cstdint>

// Hostile clients of the third round, against the defences themselves and
// the operators' surfaces, each run next to the well-behaved clients by
// RunNetworkAttack:
//   "log-flood"     a client joining a stage asks for 100 profiles at once,
//                   while another floods 10,000 UserChangesRequests a second
//                   until it is banished (the example's receive limits)
//   "big-json"      one connection sends a public 100 KB JSON text a second
//   "list-egress"   64 connections fill the user table to 100,000 users,
//                   then 48 ask for the list with an empty ProfileUpdate
//                   once a second; counts the bytes they draw
//   "status-flood"  400 loopback sources at ten status queries a second each,
//                   spread over the second, and a querier that asks 40
//                   times, every 250 ms
//   "full-retry"    a player retries once every 250 ms at a full server 30
//                   times, then a place frees
//   "small-key"     Registers with a 512-bit key, then a usable one
//   "names"         a player named with the byte 0xFF and C1 controls; the
//                   admin API's answers, and requests for another Host
namespace rows {

// The admin port of the "names" attack, picked when its config is made.
uint16_t& DefenceAdminPort();

Counts LogFlood(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);
Counts BigJson(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);
Counts ListEgress(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);
Counts StatusFlood(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);
Counts FullRetry(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);
Counts SmallKey(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);
Counts Names(const kavora::harness::ServerProcess& server, Clock::time_point until, const Key& key);

}  // namespace rows
