#include "network/LineBudget.h"
#include "base/Logger.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using network::LineBudget;

constexpr int Budget = LineBudget::MaxErrorLinesPerSecond;

TEST(LineBudget, AtMostTheBudgetASecondThenOneLineWithTheCount) {
  LogCapture log;
  {
    LineBudget budget;
    for (int i = 0; i < Budget + 25; ++i) budget.Error("Too short data", "127.0.0.9", 100);
    EXPECT_EQ(log.Count("ERROR: Too short data"), static_cast<std::size_t>(Budget));
    EXPECT_EQ(log.Size(), static_cast<std::size_t>(Budget));
    EXPECT_EQ(budget.Suppressed(), 25u);

    // The next second: the count first, then a fresh budget.
    budget.Error("Too short data", "127.0.0.9", 101);
    const std::vector<std::string> next = log.Since(Budget);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0], "ERROR: Suppressed 25 more error lines from 127.0.0.9 (at most 10 a second)");
    EXPECT_EQ(next[1], "ERROR: Too short data");
    for (int i = 0; i < Budget; ++i) budget.Error("x", "127.0.0.9", 101);
    EXPECT_EQ(budget.Suppressed(), 1u);
  }
  // What is still held back is reported when the connection goes.
  EXPECT_EQ(log.Count("ERROR: Suppressed 1 more error lines from 127.0.0.9 (at most 10 a second)"), 1u);
}

TEST(LineBudget, ConnectionsHaveBudgetsOfTheirOwn) {
  LogCapture log;
  LineBudget flooding, quiet;
  for (int i = 0; i < 1000; ++i) flooding.Error("flood", "127.0.0.2", 7);
  quiet.Error("quiet", "127.0.0.3", 7);
  EXPECT_EQ(log.Count("ERROR: flood"), static_cast<std::size_t>(Budget));
  EXPECT_EQ(log.Count("ERROR: quiet"), 1u);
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

}  // namespace
