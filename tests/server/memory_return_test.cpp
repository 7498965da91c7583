#include <kavora/server/MemoryReturn.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kavora::server::FreedMemoryWatch;

struct Looks {
  std::string what;
  // Freed bytes at each look, in MB, and whether memory goes back then.
  std::vector<std::size_t> freeMb;
  std::vector<bool> returned;
};

void PrintTo(const Looks& looks, std::ostream* out) { *out << looks.what; }

class FreedMemoryWatchTest : public testing::TestWithParam<Looks> {};

TEST_P(FreedMemoryWatchTest, ReturnsOnceABurstsMemoryIsFreed) {
  FreedMemoryWatch watch(8u << 20);
  const Looks& looks = GetParam();
  ASSERT_EQ(looks.freeMb.size(), looks.returned.size());
  for (std::size_t i = 0; i < looks.freeMb.size(); ++i) {
    EXPECT_EQ(watch.Observe(looks.freeMb[i] << 20), looks.returned[i]) << looks.what << ", look " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Looks, FreedMemoryWatchTest,
    testing::Values(
        Looks{"steady load", {20, 22, 19, 25, 21, 26}, {false, false, false, false, false, false}},
        Looks{"a burst taken and freed", {20, 4, 2, 30, 30, 31}, {false, false, false, true, false, false}},
        // Returned pages still count as freed: only a new rise from the
        // lowest point after the return counts.
        Looks{"two bursts", {0, 12, 12, 3, 9, 10, 20}, {false, true, false, false, false, false, true}},
        Looks{"a slow rise", {0, 3, 6, 9}, {false, false, false, true}}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

}  // namespace
