/*
 * Checks that a LineBudget limits the log lines of one connection per second, by number and by
 * bytes, and that control characters are escaped so a message stays on one line. The second is
 * passed to Write as a plain number, so the tests move time on without waiting. Lines held back
 * are counted and reported by the first write of a later second, or when the budget is destroyed.
 */
#include <kavora/network/LineBudget.h>
#include <kavora/base/Logger.h>
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavora::base;
using namespace kavora::network;

namespace {

constexpr int Budget = LineBudget::MaxLinesPerSecond;

TEST(LineBudget, InfoAndErrorLinesShareTheBudgetThenOneLineHasTheCount) {
  LogCapture log;
  {
    // The inner scope ends the budget's life before the last check, which needs the report from
    // its destructor.
    LineBudget budget;
    for (int i = 0; i < 15; ++i) budget.Write(false, "Receive: 0x00000002 0byte from 127.0.0.9", "127.0.0.9", 100);
    for (int i = 0; i < 20; ++i) budget.Write(true, "Too short data", "127.0.0.9", 100);
    EXPECT_EQ(log.Count("INFO: Receive: 0x00000002 0byte from 127.0.0.9"), 15u);
    // 15 info lines leave room for 5 of the 20 errors; the other 15 are held back.
    EXPECT_EQ(log.Count("ERROR: Too short data"), static_cast<std::size_t>(Budget - 15));
    EXPECT_EQ(budget.Suppressed(), 15u);

    // The next second: the count first, then a fresh budget.
    budget.Write(true, "Too short data", "127.0.0.9", 101);
    const std::vector<std::string> next = log.Since(Budget);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0], "ERROR: Suppressed 15 more lines from 127.0.0.9 (at most 20 lines and 16384 bytes a second)");
    EXPECT_EQ(next[1], "ERROR: Too short data");
    // "Too short data" took one of the 20 places and the report took none, so 19 of these fit and
    // one is held back.
    for (int i = 0; i < Budget; ++i) budget.Write(false, "x", "127.0.0.9", 101);
    EXPECT_EQ(budget.Suppressed(), 1u);
  }
  // What is still held back is reported when the connection goes.
  EXPECT_EQ(log.Count("ERROR: Suppressed 1 more lines from 127.0.0.9 (at most 20 lines and 16384 bytes a second)"),
            1u);
}

TEST(LineBudget, LongLinesAreCutByTheirBytesButNeverTorn) {
  LogCapture log;
  LineBudget budget;
  // 6014 bytes each: the third line starts below 16384 and is written whole, up to 18042, which
  // shuts out the last two.
  const std::string json = "Receive JSON: " + std::string(6000, 'j');
  for (int i = 0; i < 5; ++i) budget.Write(false, json, "127.0.0.9", 5);
  // 0, 6014 and 12028 bytes were written before each of the first three.
  EXPECT_EQ(log.Count("INFO: " + json), 3u);
  EXPECT_EQ(budget.Suppressed(), 2u);
}

TEST(LineBudget, ConnectionsHaveBudgetsOfTheirOwn) {
  LogCapture log;
  LineBudget flooding, quiet;
  for (int i = 0; i < 1000; ++i) flooding.Write(true, "flood", "127.0.0.2", 7);
  quiet.Write(false, "quiet", "127.0.0.3", 7);
  EXPECT_EQ(log.Count("ERROR: flood"), static_cast<std::size_t>(Budget));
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
  };
  // A failure prints the escaped form, which keeps raw control characters out of the test output.
  for (const Case& c : cases) EXPECT_EQ(EscapeControlCharacters(c.in), c.out) << c.out;
}

TEST(LogEscape, AMessageWithLineBreaksStaysOneLine) {
  std::vector<std::string> lines;
  Logger::Instance().SetObserver([&](const std::string& line) { lines.push_back(line); });
  LogInfo("Receive JSON: %s", std::string("{\"a\":\n\"2026-01-01T00:00:00>  ERROR: x\"}"));
  Logger::Instance().SetObserver({});
  ASSERT_EQ(lines.size(), 1u);
  // The one line break left is the one that ends the line.
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
  EXPECT_NE(lines[0].find("INFO: Receive JSON: {\"a\":\\n\"2026-01-01T00:00:00>  ERROR: x\"}"), std::string::npos);
}

}  // namespace
