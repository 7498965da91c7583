#include <kavora/admission/Autoban.h>
#include <kavora/admission/PeerAddress.h>

#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavora::admission;

namespace {

using namespace std::chrono_literals;

TEST(PeerGroupText, IPv4AloneAndIPv6ByItsPrefix) {
  struct Case {
    const char* address;
    int prefix;
    const char* group;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", 64, "192.0.2.7"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa::1", 48, "2001:db8:1::/48"},
      {"2001:db8:1:ff:aaaa::1", 57, "2001:db8:1:80::/57"},
      {"2001:db8::1", 128, "2001:db8::1"},
      {"::1", 64, "::/64"},
      {"2001:db8::1", 0, "::/1"},  // below 1: one bit
      // Link-local: every link has fe80::/64, so the whole address and its interface.
      {"fe80::1", 64, "fe80::1"},
      {"fe80::1%lo", 64, "fe80::1%lo"},
      {"fe80::2%lo", 48, "fe80::2%lo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(kavora::admission::PeerGroupText(boost::asio::ip::make_address(c.address), c.prefix), c.group);
  }
}

TEST(Autoban, BansOnceTheCountIsReachedWithinTheWindow) {
  const Autoban::Settings settings{3, 10s, 60s};
  Autoban bans;
  const auto t0 = Autoban::Clock::time_point() + 1000s;
  // Two, then the window passes: the count starts again.
  EXPECT_FALSE(bans.Note("a", t0, settings));
  EXPECT_FALSE(bans.Note("a", t0 + 1s, settings));
  EXPECT_FALSE(bans.Note("a", t0 + 11s, settings));
  EXPECT_FALSE(bans.Note("a", t0 + 12s, settings));
  EXPECT_FALSE(bans.Banned("a", t0 + 12s));
  // The third within the window starts the ban, once; others are not touched.
  EXPECT_TRUE(bans.Note("a", t0 + 13s, settings));
  EXPECT_FALSE(bans.Note("a", t0 + 14s, settings));
  EXPECT_TRUE(bans.Banned("a", t0 + 14s));
  EXPECT_FALSE(bans.Banned("b", t0 + 14s));
  // It ends by itself, and the count starts from nothing.
  EXPECT_TRUE(bans.Banned("a", t0 + 72s));
  EXPECT_FALSE(bans.Banned("a", t0 + 73s));
  EXPECT_FALSE(bans.Note("a", t0 + 73s, settings));
  EXPECT_FALSE(bans.Banned("a", t0 + 73s));
}

TEST(Autoban, OffBelowOneAndBoundedInSize) {
  Autoban bans;
  const auto t0 = Autoban::Clock::time_point() + 1000s;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(bans.Note("a", t0, {0, 10s, 60s}));
  EXPECT_EQ(bans.Tracked(), 0u);

  // A flood of fresh addresses: the table stays within its bound, and the
  // running bans survive it.
  const Autoban::Settings once{1, 10s, 60s};
  EXPECT_TRUE(bans.Note("banned", t0, once));
  const Autoban::Settings twice{2, 10s, 60s};
  for (std::size_t i = 0; i < 3 * Autoban::MaxTrackedAddresses; ++i) {
    bans.Note("10.0." + std::to_string(i), t0 + 1s, twice);
    ASSERT_LE(bans.Tracked(), Autoban::MaxTrackedAddresses);
  }
  EXPECT_TRUE(bans.Banned("banned", t0 + 2s));
}

}  // namespace
