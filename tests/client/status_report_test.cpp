/*
 * Checks how status results become terminal text, JSON and an aligned table, using hand-built
 * results and no network. The inputs carry quotes, line breaks, control bytes and broken UTF-8,
 * because a server's answer must not disturb the output around it. Broken bytes are treated
 * differently by each form: terminal text shows their hex values, while JSON replaces them with
 * U+FFFD.
 */
#include <kavora/client/StatusReport.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <array>
#include <sstream>

using namespace kavora::wire;
using namespace kavora::client;

using Outcome = StatusResult::Outcome;

TEST(StatusReportTest, VisibleEscapesWhatATerminalWouldActOn) {
  // A backslash is doubled so that literal text cannot be mistaken for an escape. Valid printable
  // UTF-8 passes unchanged. Some inputs are split literals, since in "\x9b2J" the 2 would join the
  // hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"KVR \"Server\"", "KVR \"Server\""},
      {"tab\there", "tab\\x09here"},
      {"new\nline\r", "new\\x0Aline\\x0D"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7f", "del\\x7F"},
      {"back\\slash", "back\\\\slash"},
      {"\xc2\x9b" "2J", "\\xC2\\x9B2J"},           // C1 control sequence introducer
      {"\xff\xc3", "\\xFF\\xC3"},                   // invalid and cut-short bytes
      {"\xc0\xaf", "\\xC0\\xAF"},                   // overlong form
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},          // surrogate
      {"abc\xe2\x80\xae" "fed", "abc\\u{202E}fed"},  // right-to-left override
      {"\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    // The expected text is printable even where the input is not, so it labels the case.
    SCOPED_TRACE(want);
    EXPECT_EQ(StatusReport::Visible(in), want);
  }
}

TEST(StatusReportTest, JsonStringRoundTripsEveryValidText) {
  std::string allAscii;
  for (int c = 0; c < 0x80; ++c) allAscii += static_cast<char>(c);
  const std::string cases[] = {
      allAscii,
      "say \"hi\" \\ there",
      "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x80\xa8",
      "",
  };
  for (const std::string& text : cases) {
    std::string json = StatusReport::JsonString(text);
    // A raw line break would split a result across lines for a reader that takes one object per
    // line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    boost::json::value v = boost::json::parse(json);
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(std::string(v.as_string()), text);
  }
  // JSON cannot carry stray bytes: each becomes U+FFFD and the rest survives.
  boost::json::value v = boost::json::parse(StatusReport::JsonString("a\xff" "b\xc3"));
  // 0xFF can never start a character and the final 0xC3 lacks its second byte, so two replacements
  // appear, with "a" and "b" kept.
  EXPECT_EQ(std::string(v.as_string()), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(StatusReportTest, JsonLineIsOneParseableObjectPerResult) {
  StatusResult answered;
  answered.target = "127.0.0.1:39390";
  answered.address = "127.0.0.1:39390";
  answered.outcome = Outcome::Answered;
  // Left unescaped, this name would close the object and begin a second one on a new line.
  answered.status = ServerStatus{"evil\"}\n{\"x\":1", "0.1.9", 3, -5, "st\x01" "age\xff"};
  answered.roundTripMs = 1.25;

  StatusResult malformed;
  malformed.target = "h:1";
  malformed.outcome = Outcome::Malformed;
  malformed.reply = "not \"json\"\n";

  StatusResult silent;
  silent.target = "h:2";
  silent.outcome = Outcome::Refused;
  silent.error = "Connection refused";

  std::string line = StatusReport::JsonLine(answered);
  // Checked on the raw text, because a JSON parser accepts line breaks between tokens and would
  // hide one.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  boost::json::object o = boost::json::parse(line).as_object();
  EXPECT_EQ(o.at("answered").as_bool(), true);
  EXPECT_EQ(std::string(o.at("name").as_string()), "evil\"}\n{\"x\":1");
  EXPECT_EQ(std::string(o.at("stage").as_string()), "st\x01" "age\xef\xbf\xbd");
  EXPECT_EQ(o.at("connections").as_int64(), 3);
  EXPECT_EQ(o.at("capacity").as_int64(), -5);
  EXPECT_DOUBLE_EQ(o.at("rtt_ms").as_double(), 1.25);

  o = boost::json::parse(StatusReport::JsonLine(malformed)).as_object();
  EXPECT_EQ(o.at("answered").as_bool(), false);
  EXPECT_EQ(std::string(o.at("error").as_string()), "malformed answer");
  EXPECT_EQ(std::string(o.at("reply").as_string()), "not \"json\"\n");

  o = boost::json::parse(StatusReport::JsonLine(silent)).as_object();
  EXPECT_EQ(o.at("answered").as_bool(), false);
  // With no answer there is no name, so the key is left out instead of being empty.
  EXPECT_FALSE(o.contains("name"));
  EXPECT_EQ(std::string(o.at("detail").as_string()), "Connection refused");
}

TEST(StatusReportTest, TableKeepsOneAlignedLinePerServer) {
  StatusResult a;
  a.target = "10.0.0.1:39390";
  a.outcome = Outcome::Answered;
  a.status = ServerStatus{"two\nlines\tand \"quotes\"", "0.1.9", 3, 20, "stage:Velmora"};
  a.roundTripMs = 0.42;
  StatusResult b;
  b.target = "10.0.0.2:39390";
  b.outcome = Outcome::Answered;
  b.status = ServerStatus{"\xe6\x97\xa5\xe6\x9c\xac", "0.1.9", 0, 20, "s"};  // two wide characters
  StatusResult c;
  c.target = "10.0.0.3:39390";
  c.outcome = Outcome::NoAnswer;

  std::string table = StatusReport::Table({a, b, c});
  std::vector<std::string> lines;
  std::istringstream in(table);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // One heading and three servers; a raw line break in the first name would add a fifth line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("two\\x0Alines\\x09and \"quotes\""), std::string::npos);
  EXPECT_NE(lines[1].find("3/20"), std::string::npos);
  // Matches both 0.4 and 0.42, leaving the printed precision open.
  EXPECT_NE(lines[1].find("0.4"), std::string::npos);
  EXPECT_NE(lines[3].find("no answer"), std::string::npos);

  // Every row's version column starts in the same display column.
  auto column = [](const std::string& line, std::string_view word) {
    // Measures display columns, not bytes: the two wide characters in the second server's name
    // take 6 bytes but 4 columns, so byte offsets would differ between aligned rows.
    return StatusReport::Width(line.substr(0, line.find(word)));
  };
  std::size_t at = column(lines[0], "VERSION");
  EXPECT_EQ(column(lines[1], "0.1.9"), at);
  EXPECT_EQ(column(lines[2], "0.1.9"), at);
  // Two wide characters at 2 columns each plus two letters make 6.
  EXPECT_EQ(StatusReport::Width("\xe6\x97\xa5\xe6\x9c\xac" "ab"), 6u);
}
