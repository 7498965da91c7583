/*
 * Checks the decision on each new connection. Gate::Judge takes the peer's address, what the
 * server holds and the present moment, and returns a kind, a log line, the address and its group.
 * Blocking comes first, then the room on the server, then the limit for the address group.
 * NoteMisuse feeds the automatic bans, and SetPolicy swaps the limits of a running gate.
 */
#include <kavora/admission/Gate.h>
#include <kavora/base/Config.h>

#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavora::admission;

namespace {

using namespace std::chrono_literals;
using Kind = Gate::Verdict::Kind;

constexpr int64_t UnixNow = 1'800'000'000;
// A moment carries two clocks: listed bans end by Unix time, automatic bans by the steady clock.
// Tests can therefore move one and leave the other.
const Gate::Moment At{UnixNow, Autoban::Clock::time_point() + 1000s};

// The limits are small so that a few connections or two misuses reach them.
Gate::Policy TestPolicy() {
  Gate::Policy policy;
  policy.blockingPatterns = {"10.9.*"};
  policy.capacity = 4;
  policy.maxPerAddress = 2;
  policy.ipv6PrefixLength = 64;
  policy.autoban = Autoban::Settings{2, 60s, 300s};
  return policy;
}

boost::asio::ip::address Peer(const char* text) { return boost::asio::ip::make_address(text); }

// What the server holds: `open` connections, `fromGroup` of them from each group asked about.
Gate::Occupancy Holding(int32_t open, int32_t fromGroup, bool draining = false) {
  // Answers the same count for whichever group is asked about.
  return Gate::Occupancy{open, [fromGroup](const std::string&) { return fromGroup; }, draining};
}

// The rows with two reasons to refuse fix the order. A blocked peer on a full server gets Blocked,
// and a full server with the address at its limit gets Full. Limits are reached at equality: 4
// open of 4 is full and 2 of 2 is over the address limit, while 3 open with 1 from the group is
// admitted.
TEST(Gate, EachCheckInTurnWithTheLineItLogs) {
  struct Case {
    const char* name;
    const char* peer;
    Gate::Occupancy occupancy;
    Kind kind;
    const char* line;
  };
  Gate gate("", TestPolicy());
  gate.Bans().Add({"192.0.2.66", "spam", UnixNow, 0});
  gate.Bans().Add({"192.0.2.67", "spam", UnixNow - 100, UnixNow - 1});  // ended
  const std::vector<Case> cases = {
      {"room", "192.0.2.1", Holding(0, 0), Kind::Admit, ""},
      {"pattern", "10.9.0.1", Holding(0, 0), Kind::Blocked, "Blocked IP Address: 10.9.0.1"},
      {"pattern on the mapped form", "::ffff:10.9.0.1", Holding(0, 0), Kind::Blocked, "Blocked IP Address: 10.9.0.1"},
      {"ban", "192.0.2.66", Holding(0, 0), Kind::Blocked, "Blocked IP Address: 192.0.2.66"},
      {"ended ban", "192.0.2.67", Holding(0, 0), Kind::Admit, ""},
      {"blocked before full", "10.9.0.1", Holding(4, 2), Kind::Blocked, "Blocked IP Address: 10.9.0.1"},
      {"full", "192.0.2.1", Holding(4, 0), Kind::Full, "Refused Session"},
      {"draining", "192.0.2.1", Holding(0, 0, true), Kind::Full, "Refused Session"},
      {"full before the address limit", "192.0.2.1", Holding(4, 2), Kind::Full, "Refused Session"},
      {"address at its limit", "192.0.2.1", Holding(2, 2), Kind::OverAddressLimit, "Refused Session"},
      {"address below its limit", "192.0.2.1", Holding(3, 1), Kind::Admit, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Gate::Verdict verdict = gate.Judge(Peer(c.peer), c.occupancy, At);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.line, c.line);
  }
}

TEST(Gate, AddressesAreShownWholeAndCountedByTheirGroup) {
  Gate gate("", TestPolicy());
  std::vector<std::string> asked;
  // The callback records each group it is asked about and answers 2, which is the limit in
  // TestPolicy, so the peer is refused.
  const Gate::Occupancy occupancy{1, [&](const std::string& group) {
                                    asked.push_back(group);
                                    return 2;
                                  },
                                  false};
  const Gate::Verdict verdict = gate.Judge(Peer("2001:db8:1:2::7"), occupancy, At);
  EXPECT_EQ(verdict.kind, Kind::OverAddressLimit);
  EXPECT_EQ(verdict.address, "2001:db8:1:2::7");
  EXPECT_EQ(verdict.group, "2001:db8:1:2::/64");
  EXPECT_EQ(asked, std::vector<std::string>{"2001:db8:1:2::/64"});

  // Without a per-address limit the group's count is never taken.
  Gate::Policy unlimited = TestPolicy();
  unlimited.maxPerAddress = 0;
  gate.SetPolicy(unlimited);
  // The occupancy refers to this same vector, so it is emptied first; otherwise the group from the
  // earlier call would still be there.
  asked.clear();
  EXPECT_EQ(gate.Judge(Peer("2001:db8:1:2::7"), occupancy, At).kind, Kind::Admit);
  EXPECT_TRUE(asked.empty());
}

// The policy bans for 300 s at the second misuse within 60 s. The ban starts at now + 1 s and so
// runs to now + 301 s: the group is turned away at + 2 s and let in at + 302 s, with the Unix time
// unchanged throughout.
TEST(Gate, MisuseStartsAnAutobanThatTurnsTheGroupAwayWithoutALine) {
  Gate gate("", TestPolicy());
  const auto now = At.steady;
  EXPECT_EQ(gate.NoteMisuse("192.0.2.1", now), std::nullopt);
  EXPECT_EQ(gate.NoteMisuse("192.0.2.1", now + 1s),
            std::optional<std::string>("Autoban of 192.0.2.1 for 300 s: refused or banished 2 times within 60 s"));
  // No second line while the ban runs; an unknown group is never counted.
  EXPECT_EQ(gate.NoteMisuse("192.0.2.1", now + 2s), std::nullopt);
  // Called twice because two would be enough to start a ban if the empty group were counted.
  EXPECT_EQ(gate.NoteMisuse("", now), std::nullopt);
  EXPECT_EQ(gate.NoteMisuse("", now), std::nullopt);

  const Gate::Verdict banned = gate.Judge(Peer("192.0.2.1"), Holding(0, 0), {UnixNow, now + 2s});
  EXPECT_EQ(banned.kind, Kind::Autobanned);
  EXPECT_EQ(banned.line, "");
  // Blocking still comes first; other groups, and the group once the ban ends, are let in.
  Gate::Policy blocking = TestPolicy();
  blocking.blockingPatterns = {"192.0.2.1"};
  gate.SetPolicy(blocking);
  // The automatic ban is still running here, so Blocked shows that the patterns are looked at
  // before it.
  EXPECT_EQ(gate.Judge(Peer("192.0.2.1"), Holding(0, 0), {UnixNow, now + 2s}).kind, Kind::Blocked);
  gate.SetPolicy(TestPolicy());
  EXPECT_EQ(gate.Judge(Peer("192.0.2.2"), Holding(0, 0), {UnixNow, now + 2s}).kind, Kind::Admit);
  EXPECT_EQ(gate.Judge(Peer("192.0.2.1"), Holding(0, 0), {UnixNow, now + 302s}).kind, Kind::Admit);
}

// The numbers differ from one another, so two settings copied into each other's fields would show
// up. The plain second counts become durations.
TEST(Gate, PolicyComesFromTheConfiguration) {
  kavora::base::Config config;
  config.blocking_address_patterns = {"a", "b"};
  config.capacity = 7;
  config.max_connections_per_address = 3;
  config.ipv6_prefix_length = 48;
  config.autoban_count = 5;
  config.autoban_window_seconds = 9;
  config.autoban_seconds = 11;
  const Gate::Policy policy = Gate::Policy::Of(config);
  EXPECT_EQ(policy.blockingPatterns, config.blocking_address_patterns);
  EXPECT_EQ(policy.capacity, 7);
  EXPECT_EQ(policy.maxPerAddress, 3);
  EXPECT_EQ(policy.ipv6PrefixLength, 48);
  EXPECT_EQ(policy.autoban.count, 5);
  EXPECT_EQ(policy.autoban.window, 9s);
  EXPECT_EQ(policy.autoban.duration, 11s);
}

}  // namespace
