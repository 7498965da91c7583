#include <kavora/base/LineBudget.h>
#include <kavora/base/Logger.h>
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavora::base;
using namespace kavora::base;

namespace {

constexpr int Rate = LineBudget::LinesPerSecond;
constexpr int Burst = LineBudget::MinBurstLines;
const std::string Source = "127.0.0.9";

// Lines sent in runs: `count` lines of `bytes` bytes each, at millisecond
// `at`, spread `gap` ms apart.
struct LineRun {
  int count;
  int64_t at;
  int64_t gap;
  std::size_t bytes = 40;
};

// Budget bursts and the lines kept: what a connection's share writes and
// holds back for a run of lines, against the documented bursts and rates.
TEST(LineBudget, BurstsAndSustainedRates) {
  struct Case {
    const char* what;
    int burst;
    std::vector<LineRun> runs;
    std::size_t written;
  };
  const std::vector<Case> cases = {
      // A client joining a stage of 100 fetches 100 profiles at once.
      {"join a full stage", LineBudget::BurstFor(100), {{100, 1000, 0}}, 100},
      {"join at the least burst", LineBudget::BurstFor(20), {{Burst, 1000, 0}}, static_cast<std::size_t>(Burst)},
      // A dozen chat lines within a second, ten times over a minute.
      {"chat bursts", Burst, {{12, 1000, 50}, {12, 7000, 50}, {12, 13000, 50}, {12, 19000, 50}}, 48},
      // A flood: the burst, then the sustained rate (10 s at 1000 lines a second).
      {"flood", Burst, {{10001, 1000, 1}}, static_cast<std::size_t>(Burst + 10 * Rate)},
      // A spent bucket refills at the rate: 5 s later, 5 s worth.
      {"refill", Burst, {{Burst + 10, 1000, 0}, {200, 6000, 0}}, static_cast<std::size_t>(Burst + 5 * Rate)},
      // A clock read going back refills nothing.
      {"clock back", Burst, {{Burst, 5000, 0}, {10, 4000, 0}}, static_cast<std::size_t>(Burst)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    {
      LineBudget budget;
      budget.SetBurst(c.burst);
      for (const LineRun& run : c.runs) {
        for (int i = 0; i < run.count; ++i) {
          budget.Write(false, "Receive: " + std::string(run.bytes - 9, 'r'), Source, run.at + i * run.gap);
        }
      }
    }
    const std::size_t kept = log.Count("INFO: Receive: " + std::string(31, 'r'));
    EXPECT_EQ(kept, c.written);
    // Every line is written or counted in a "Suppressed" line.
    std::size_t reported = 0;
    for (const std::string& line : log.Lines()) {
      if (line.starts_with("ERROR: Suppressed ")) reported += std::stoul(line.substr(18));
    }
    std::size_t sent = 0;
    for (const LineRun& run : c.runs) sent += static_cast<std::size_t>(run.count);
    EXPECT_EQ(kept + reported, sent);
  }
}

// The byte budget: a second never holds more than MaxBytesPerSecond of
// message, and a line longer than what is left is cut to it, its size noted.
TEST(LineBudget, BytesASecondHoldAndBigLinesAreCut) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // lines within one second
    std::vector<std::string> expected;  // what each written line ends with
  };
  const std::string Big(100 * 1024, 'j');
  const std::vector<Case> cases = {
      {"one 100 KB message", {Big.size()}, {" [cut: 102400 bytes]"}},
      {"three 6000-byte lines fill the second", {6000, 6000, 6000, 6000}, {"jjj", "jjj", " [cut: 6000 bytes]"}},
      {"small lines stay whole", {100, 100}, {"jjj", "jjj"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    LineBudget budget;
    for (const std::size_t size : c.sizes) budget.Write(false, std::string(size, 'j'), Source, 3000);
    std::size_t bytes = 0;
    std::vector<std::string> written;
    for (const std::string& line : log.Lines()) {
      if (!line.starts_with("INFO: ")) continue;
      written.push_back(line);
      bytes += line.size() - 6;
    }
    ASSERT_EQ(written.size(), c.expected.size());
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_TRUE(written[i].ends_with(c.expected[i])) << i;
    EXPECT_LE(bytes, LineBudget::MaxBytesPerSecond);
    // The next second has its bytes again.
    budget.Write(false, "next", Source, 4000);
    EXPECT_EQ(log.Count("INFO: next"), 1u);
  }
}

// The lines that must never go: the line that ends a connection, and the
// count of what was held back, which comes within a second of the cut.
TEST(LineBudget, EndingLinesAndTheCountAreKept) {
  LogCapture log;
  int wakes = 0;
  {
    LineBudget budget([&] { ++wakes; });
    for (int i = 0; i < Burst + 13; ++i) budget.Write(false, "Receive limit exceeded: 1: 150 byte/s", Source, 100, true);
    EXPECT_EQ(budget.Suppressed(), 13u);
    // The owner is woken once, to write the count within a second.
    EXPECT_EQ(wakes, 1);
    budget.Final(false, "Banished session: 1", true, 100);
    const std::vector<std::string> last = log.Since(log.Size() - 2);
    EXPECT_EQ(last[0], "ERROR: Suppressed 13 more lines from 127.0.0.9 (a burst of 120 lines, then at most 20 lines and "
                       "16384 bytes a second)");
    EXPECT_EQ(last[1], "INFO: Banished session: 1");
    // Held back again: woken again, and the count comes when woken.
    budget.Write(false, "x", Source, 101);
    EXPECT_EQ(wakes, 2);
    budget.ReportHeldBack();
    EXPECT_EQ(log.Count("ERROR: Suppressed 1 more lines from 127.0.0.9 (a burst of 120 lines, then at most 20 lines "
                        "and 16384 bytes a second)"),
              1u);
    // Without a wake, the next line a second later brings the count first.
    budget.Write(false, "y", Source, 102);
    budget.Write(false, "z", Source, 1200);
    EXPECT_EQ(log.Since(log.Size() - 1)[0], "INFO: z");
    EXPECT_EQ(log.Since(log.Size() - 2)[0], "ERROR: Suppressed 1 more lines from 127.0.0.9 (a burst of 120 lines, then "
                                            "at most 20 lines and 16384 bytes a second)");
  }
}

TEST(LineBudget, ConnectionsHaveBudgetsOfTheirOwn) {
  LogCapture log;
  LineBudget flooding, quiet;
  for (int i = 0; i < 1000; ++i) flooding.Write(true, "flood", "127.0.0.2", 7000);
  quiet.Write(false, "quiet", "127.0.0.3", 7000);
  EXPECT_EQ(log.Count("ERROR: flood"), static_cast<std::size_t>(Burst));
  EXPECT_EQ(log.Count("INFO: quiet"), 1u);
}

TEST(LogEscape, ControlCharactersAreWrittenOut) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"\r\n2026-01-01T00:00:00>  ERROR: forged", "\\r\\n2026-01-01T00:00:00>  ERROR: forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"caf\xc3\xa9 \xe3\x81\x82", "caf\xc3\xa9 \xe3\x81\x82"},  // UTF-8 unchanged
      {"back\\slash \"q\"", "back\\slash \"q\""},
      // C1 controls and the Unicode line breaks, in UTF-8.
      {"nel\xc2\x85" "csi\xc2\x9b" "[2J", "nel\\u0085csi\\u009b[2J"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"\xc2\xa0nbsp \xe2\x80\xa6 \xc2", "\xc2\xa0nbsp \xe2\x80\xa6 \xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlCharacters(c.in), c.out) << c.out;
}

TEST(LogEscape, AMessageWithLineBreaksStaysOneLine) {
  std::vector<std::string> lines;
  Logger::Instance().SetObserver([&](const std::string& line) { lines.push_back(line); });
  LogInfo("Receive JSON: %s", std::string("{\"a\":\n\"2026-01-01T00:00:00>  ERROR: x\"}"));
  Logger::Instance().SetObserver({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
  EXPECT_NE(lines[0].find("INFO: Receive JSON: {\"a\":\\n\"2026-01-01T00:00:00>  ERROR: x\"}"), std::string::npos);
}

// The process-wide budget, spent by one connection's lines, still lets that
// connection's ending line and its count through.
TEST(LineBudget, TheEndingLinePassesASpentProcessBudget) {
  LogCapture log;
  Logger::Instance().SetBudget(2, 2 << 20);  // one line a second for each share, ten saved up
  {
    LineBudget budget([] {});
    for (int i = 0; i < 30; ++i) budget.Write(false, "Receive: 0x00000007 12byte from 127.0.0.9", Source, 100, true);
    EXPECT_LT(log.Count("INFO: Receive: 0x00000007 12byte from 127.0.0.9"), 30u);
    budget.Final(false, "Banished session: 1", true, 100);
    EXPECT_EQ(log.Since(log.Size() - 1)[0], "INFO: Banished session: 1");
  }
  Logger::Instance().SetBudget(Logger::DefaultLinesPerSecond, Logger::DefaultBytesPerSecond);
}

}  // namespace
