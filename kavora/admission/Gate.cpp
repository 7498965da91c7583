/*
 * Judges a new connection by turning its peer into two texts, the address and the group, and
 * running them through a chain of checks that stops at the first refusal. Patterns and bans look
 * at the address, while the autoban and the per-address limit look at the group. Judge changes no
 * state; NoteMisuse feeds the autoban table that later Judge calls consult, so a refusal counts
 * only when the caller reports it.
 */
#include <kavora/admission/Gate.h>

#include <kavora/admission/PeerAddress.h>
#include <kavora/base/Config.h>
#include <kavora/base/Logger.h>
#include <kavora/base/MatchWildcard.h>

#include <algorithm>

namespace kavora::admission {

Gate::Policy Gate::Policy::Of(const base::Config& config) {
  return Policy{config.blocking_address_patterns,
                config.capacity,
                config.max_connections_per_address,
                config.ipv6_prefix_length,
                Autoban::Settings{config.autoban_count, std::chrono::seconds(config.autoban_window_seconds),
                                  std::chrono::seconds(config.autoban_seconds)}};
}

Gate::Moment Gate::Moment::Now() { return Moment{BanList::Now(), base::Clock::SteadyNow()}; }

Gate::Gate(std::string bansFile, Policy policy) : policy_(std::move(policy)), bans_(std::move(bansFile)) {}

Gate::Verdict Gate::Judge(const boost::asio::ip::address& peer, const Occupancy& occupancy, const Moment& at) const {
  Verdict verdict;
  verdict.address = PeerAddressText(peer);
  verdict.group = PeerGroupText(peer, policy_.ipv6PrefixLength);
  using Kind = Verdict::Kind;
  if (IsBlocked(verdict.address) || bans_.Matching(verdict.address, at.unixSeconds)) {
    verdict.kind = Kind::Blocked;
    verdict.line = base::FormatText("Blocked IP Address: %s", verdict.address);
  } else if (autoban_.Banned(verdict.group, at.steady)) {
    // The ban had its one line.
    verdict.kind = Kind::Autobanned;
  } else if (occupancy.draining || occupancy.connections >= policy_.capacity) {
    // With a capacity of 100, a count of 99 passes and 100 is refused.
    verdict.kind = Kind::Full;
    verdict.line = "Refused Session";
  } else if (policy_.maxPerAddress > 0 && occupancy.connectionsFrom &&
             occupancy.connectionsFrom(verdict.group) >= policy_.maxPerAddress) {
    // connectionsFrom is tested before it is called, since calling an empty std::function throws;
    // without one the limit is not applied.
    verdict.kind = Kind::OverAddressLimit;
    verdict.line = "Refused Session";
  }
  return verdict;
}

std::optional<std::string> Gate::NoteMisuse(const std::string& group, Autoban::Clock::time_point now) {
  // An empty group returns before the table is touched, and a misuse that starts no autoban gives
  // no line.
  if (group.empty() || !autoban_.Note(group, now, policy_.autoban)) return std::nullopt;
  return base::FormatText("Autoban of %s for %d s: refused or banished %d times within %d s", group,
                          policy_.autoban.duration.count(), policy_.autoban.count, policy_.autoban.window.count());
}

bool Gate::IsBlocked(const std::string& address) const {
  return std::any_of(policy_.blockingPatterns.begin(), policy_.blockingPatterns.end(),
                     [&](const std::string& pattern) { return base::MatchWildcard(pattern, address); });
}

}  // namespace kavora::admission
