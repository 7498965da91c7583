#include <kavora/wire/StatusLine.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace kavora::wire;

namespace {

std::string Line(std::string_view name, std::string_view cnt, std::string_view cap,
                 std::string_view stage, std::string_view ver = "0.1.9") {
  return "{\"nam\":\"" + std::string(name) + "\",\"ver\":\"" + std::string(ver) + "\",\"cnt\":" +
         std::string(cnt) + ",\"cap\":" + std::string(cap) + ",\"stg\":\"" + std::string(stage) +
         "\"}";
}

}  // namespace

TEST(StatusLineTest, ReadsNameAndStageWhateverTheyHold) {
  struct Case {
    std::string name, stage;
  };
  const Case cases[] = {
      {"KVR Server", "stage:Velmora"},
      {"", ""},
      {"say \"hi\"", "a \"quoted\" stage"},
      {"\"", "\""},
      {"ends with backslash\\", "\\\""},
      {"x\",\"ver\":\"1", "y\"}"},                         // key-like fragments, not a full middle
      {"n", "s\",\"stg\":\"t\"}"},                         // a second stage key inside the stage
      {"line\nbreak\ttab\x1b[2J", std::string("nul\0byte", 8)},
      {"\xff\xfe not utf-8", "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = StatusLine::Parse(Line(c.name, "3", "20", c.stage));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->name, c.name);
    EXPECT_EQ(status->stage, c.stage);
    EXPECT_EQ(status->version, "0.1.9");
    EXPECT_EQ(status->connections, 3);
    EXPECT_EQ(status->capacity, 20);
  }
}

TEST(StatusLineTest, ReadsNumbersIncludingNegativeCapacity) {
  auto status = StatusLine::Parse(Line("n", "0", "-5", "s"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connections, 0);
  EXPECT_EQ(status->capacity, -5);

  status = StatusLine::Parse(Line("n", "2147483647", "9", "s", "10.20.30"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connections, 2147483647);
  EXPECT_EQ(status->version, "10.20.30");
}

TEST(StatusLineTest, ToleratesSurroundingBlanksAndLineEnd) {
  auto status = StatusLine::Parse(std::string(" ").append(Line("n", "1", "2", "s")).append("\r\n"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->name, "n");
  EXPECT_EQ(status->stage, "s");
}

TEST(StatusLineTest, AnythingElseIsMalformed) {
  const std::string cases[] = {
      "",
      "garbage",
      "{}",
      Line("n", "1", "2", "s").substr(0, 40),                  // cut short
      Line("n", "1", "2", "s") + "x",                          // trailing bytes
      Line("n", "", "2", "s"),                                 // empty count
      Line("n", "one", "2", "s"),                              // not a number
      Line("n", "1.5", "2", "s"),
      Line("n", "99999999999999999999", "2", "s"),             // beyond 64 bits
      Line("n", "1", "-", "s"),
      Line("n", "1", "2", "s", ""),                            // empty version
      "{\"nam\":\"n\",\"ver\":\"0.1.9\",\"cap\":2,\"cnt\":1,\"stg\":\"s\"}",  // keys out of order
      "{\"nam\": \"n\", \"ver\": \"0.1.9\", \"cnt\": 1, \"cap\": 2, \"stg\": \"s\"}",
      "{\"name\":\"n\",\"ver\":\"0.1.9\",\"cnt\":1,\"cap\":2,\"stg\":\"s\"}",
      "{\"nam\":\"n\",\"ver\":\"0.1.9\",\"cnt\":1,\"cap\":2}",
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(StatusLine::Parse(line));
  }
}

TEST(StatusLineTest, FormatWritesNameAndStageAsTheyAreAndParseReadsThemBack) {
  const kavora::wire::ServerStatus status{"KVR \"Hall\"", "0.1.9", 3, -1, "stage:\"x\""};
  const std::string line = StatusLine::Format(status);
  EXPECT_EQ(line, "{\"nam\":\"KVR \"Hall\"\",\"ver\":\"0.1.9\",\"cnt\":3,\"cap\":-1,\"stg\":\"stage:\"x\"\"}");
  const auto read = StatusLine::Parse(line);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, status.name);
  EXPECT_EQ(read->version, status.version);
  EXPECT_EQ(read->connections, 3);
  EXPECT_EQ(read->capacity, -1);
  EXPECT_EQ(read->stage, status.stage);
}
