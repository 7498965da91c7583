#include <kavora/base/MatchWildcard.h>

#include <gtest/gtest.h>

#include <string>

using namespace kavora::base;

namespace {

struct WildcardCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(MatchWildcard, Table) {
  const WildcardCase cases[] = {
      {"192.168.*", "192.168.0.10", true},
      {"10.0.0.?", "10.0.0.7", true},
      {"10.0.0.?", "10.0.0.17", false},
      {"*", "127.0.0.1", true},
      {"", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.12", false},  // the pattern ends before the text
      {"127.0.0.12", "127.0.0.1", false},  // the text ends before the pattern
      {"*.1", "10.0.0.1", true},
      {"*.1", "10.0.0.11", false},
      {"1*1", "11", true},               // the star matches the empty run
      {"1*1", "1", false},
      {"*0.*", "10.10.1", true},         // needs the resume point twice
      {"1*2*3", "1x2y2z3", true},
      {"1*2*3", "1x2y2z4", false},
      {"a**b", "ab", true},
      {"a*", "a", true},                 // trailing stars are skipped
      {"?", "", false},
      {"*", "", true},
      {"", "", true},
      {"A", "a", false},                 // case-sensitive
      {"10.0.0.?*", "10.0.0.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavora::base::MatchWildcard(c.pattern, c.text), c.matches)
        << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
  }
}

// The s suffix keeps the full length of three; a plain literal would be cut at the NUL when made
// into a string. The NUL is a character like others, so the question mark has to take it.
TEST(MatchWildcard, BytesAfterAnEmbeddedNulStillCount) {
  using namespace std::string_literals;
  EXPECT_FALSE(kavora::base::MatchWildcard("ab"s, "a\0b"s));
  EXPECT_TRUE(kavora::base::MatchWildcard("a?b"s, "a\0b"s));
}

}  // namespace
