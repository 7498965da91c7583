/*
 * Checks the conversion of Unix seconds to text, in UTC and in the process's zone, with no text at
 * either end of int64_t.
 */
#include <kavora/base/TimeText.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace {

using kavora::base::LocalText;
using kavora::base::UtcText;

TEST(TimeText, UtcAcrossTheCalendarAndNoTextPastIt) {
  struct Case {
    int64_t seconds;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00"},
      {1348203500, "2012-09-21T04:58:20"},
      {-1, "1969-12-31T23:59:59"},
      {951782400, "2000-02-29T00:00:00"},
      {253402300799, "9999-12-31T23:59:59"},
      {std::numeric_limits<int64_t>::max(), std::nullopt},
      {std::numeric_limits<int64_t>::min(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(UtcText(c.seconds), c.text) << c.seconds;
}

// The process's zone for as long as it lives.
class InZone {
 public:
  explicit InZone(const char* zone) {
    // Copied, because setenv may invalidate the pointer getenv returned. An unset TZ leaves was_
    // empty, so the destructor unsets it again.
    if (const char* was = std::getenv("TZ")) was_ = was;
    setenv("TZ", zone, 1);
    // localtime_r need not reread TZ by itself, so each change is followed by tzset.
    tzset();
  }
  ~InZone() {
    if (was_) {
      setenv("TZ", was_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> was_;
};

TEST(TimeText, LocalIsInTheProcessZone) {
  // POSIX offsets count westward, so -02 is two hours ahead of UTC: 04:58:20 becomes 06:58:20.
  const InZone zone("KVT-02");
  EXPECT_EQ(LocalText(0), "1970-01-01T02:00:00");
  EXPECT_EQ(LocalText(1348203500), "2012-09-21T06:58:20");
  EXPECT_EQ(LocalText(std::numeric_limits<int64_t>::max()), std::nullopt);
}

}  // namespace
