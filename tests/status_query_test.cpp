/*
 * Tests the status query from the reply's text to the printed report. Parsing, escaping, JSON and
 * table layout are checked on fixed strings and hand-made results; Run is then checked over real
 * loopback sockets. There a Responder answers from its own thread with whatever behaviour the test
 * hands it, while Run blocks the test's thread. The last test asks a real Server, which holds the
 * parser to the line the server itself writes.
 */
#include "client/StatusQuery.h"
#include "client/StatusReport.h"
#include "network/Server.h"
#include "base/Config.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

using kvclient::ServerStatus;
using kvclient::StatusQuery;
using kvclient::StatusReport;
using kvclient::StatusResult;
using kvclient::StatusTarget;
using Outcome = StatusResult::Outcome;
using boost::asio::ip::udp;

namespace {

// Name and stage go in unescaped, so a quote in them makes the line invalid as JSON; that is the
// form ParseLine has to read. The numbers are passed as text so that a test can also give an empty
// or malformed one.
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
  // A parser that stopped at the first key-like text would fail here. The name x","ver":"1 gives a
  // line with two ver keys in a row, and only the second, followed by cnt and cap, belongs to the
  // server. In the next case the first stg key is the real one and the second is part of the
  // stage.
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
    auto status = StatusQuery::ParseLine(Line(c.name, "3", "20", c.stage));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->name, c.name);
    EXPECT_EQ(status->stage, c.stage);
    EXPECT_EQ(status->version, "0.1.9");
    EXPECT_EQ(status->connections, 3);
    EXPECT_EQ(status->capacity, 20);
  }
}

TEST(StatusLineTest, ReadsNumbersIncludingNegativeCapacity) {
  auto status = StatusQuery::ParseLine(Line("n", "0", "-5", "s"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connections, 0);
  EXPECT_EQ(status->capacity, -5);

  // The largest signed 32-bit value must still fit the count, and version parts may have more than
  // one digit.
  status = StatusQuery::ParseLine(Line("n", "2147483647", "9", "s", "10.20.30"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connections, 2147483647);
  EXPECT_EQ(status->version, "10.20.30");
}

// Blanks are accepted only around the braces; the malformed cases below include a line with blanks
// after its colons and commas.
TEST(StatusLineTest, ToleratesSurroundingBlanksAndLineEnd) {
  auto status = StatusQuery::ParseLine(" " + Line("n", "1", "2", "s") + "\r\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->name, "n");
  EXPECT_EQ(status->stage, "s");
}

// The form is strict: these keys, in this order, with no blanks between them. The line cut to 40
// characters ends right after "cap":2, so everything up to the capacity is intact and only the
// stage is lacking.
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
    EXPECT_FALSE(StatusQuery::ParseLine(line));
  }
}

// Without a port the target gets 39390, but a colon with nothing after it is refused and not given
// the default. An IPv6 address needs brackets, since in a bare ::1 the colons could not be told
// from the one before a port. Ports run from 1 to 65535 and must be digits to the end, so 12x
// fails.
TEST(StatusTargetTest, ParsesHostAndPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1", 39390},
      {"example.test:40000", true, "example.test", 40000},
      {"h:1", true, "h", 1},
      {"h:65535", true, "h", 65535},
      {"[::1]", true, "::1", 39390},
      {"[::1]:5", true, "::1", 5},
      {"", false, "", 0},
      {":40000", false, "", 0},
      {"h:", false, "", 0},
      {"h:0", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:12x", false, "", 0},
      {"h:-1", false, "", 0},
      {"::1", false, "", 0},
      {"[::1", false, "", 0},
      {"[]:5", false, "", 0},
      {"[::1]5", false, "", 0},
      {"[::1]:", false, "", 0},
      {"a]b", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto target = StatusQuery::ParseTarget(c.text);
    ASSERT_EQ(target.has_value(), c.ok);
    // A refused target holds no value, so its host and port must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
  }
}

// Printable UTF-8 passes unchanged, control characters and invalid bytes are shown byte by byte as
// \xNN, and the right-to-left override as its code point. A backslash is doubled, so that a server
// sending the four characters \x1B as plain text cannot be mistaken for one that sent the escape
// byte.
TEST(StatusReportTest, VisibleEscapesWhatATerminalWouldActOn) {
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
    SCOPED_TRACE(want);
    EXPECT_EQ(StatusReport::Visible(in), want);
  }
}

TEST(StatusReportTest, JsonStringRoundTripsEveryValidText) {
  std::string allAscii;
  // Starts at 0, so the text also holds a NUL, which a round trip through a C string would cut
  // off.
  for (int c = 0; c < 0x80; ++c) allAscii += static_cast<char>(c);
  const std::string cases[] = {
      allAscii,
      "say \"hi\" \\ there",
      "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x80\xa8",
      "",
  };
  for (const std::string& text : cases) {
    std::string json = StatusReport::JsonString(text);
    // The report puts one object on each line, so a raw line feed inside a string would split it.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    boost::json::value v = boost::json::parse(json);
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(std::string(v.as_string()), text);
  }
  // JSON cannot carry stray bytes: each becomes U+FFFD and the rest survives.
  boost::json::value v = boost::json::parse(StatusReport::JsonString("a\xff" "b\xc3"));
  // The byte 0xFF is never valid in UTF-8, and 0xC3 is a lead byte whose continuation is lacking,
  // so each yields its own U+FFFD. The literals are split because \xff followed directly by b
  // would be read as one longer hex escape.
  EXPECT_EQ(std::string(v.as_string()), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

// The keys depend on the outcome: an answer gives the server's values, a malformed one gives the
// raw reply, and a refused query gives the system's error text as detail.
TEST(StatusReportTest, JsonLineIsOneParseableObjectPerResult) {
  StatusResult answered;
  answered.target = "127.0.0.1:39390";
  answered.address = "127.0.0.1:39390";
  answered.outcome = Outcome::Answered;
  // Put in unescaped, this name would close the string and the object and begin a second line that
  // looks like another result.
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
  EXPECT_EQ(line.find('\n'), std::string::npos);
  boost::json::object o = boost::json::parse(line).as_object();
  EXPECT_EQ(o.at("answered").as_bool(), true);
  EXPECT_EQ(std::string(o.at("name").as_string()), "evil\"}\n{\"x\":1");
  // The control character comes back as it was, since JSON can escape it, while the stray byte
  // 0xFF is replaced.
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
  // The key is absent and not empty, so a reader can tell a silent server from one with an empty
  // name.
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
  // One heading and three rows. Had the line feed in the first name got through, there would be
  // five lines.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("two\\x0Alines\\x09and \"quotes\""), std::string::npos);
  EXPECT_NE(lines[1].find("3/20"), std::string::npos);
  EXPECT_NE(lines[1].find("0.4"), std::string::npos);
  EXPECT_NE(lines[3].find("no answer"), std::string::npos);

  // Every row's version column starts in the same display column.
  auto column = [](const std::string& line, std::string_view word) {
    // Measures the text before the word in display columns and not in bytes. The two wide
    // characters of the second server take six bytes but four columns, so byte offsets would
    // differ even in an aligned table.
    return StatusReport::Width(line.substr(0, line.find(word)));
  };
  std::size_t at = column(lines[0], "VERSION");
  EXPECT_EQ(column(lines[1], "0.1.9"), at);
  EXPECT_EQ(column(lines[2], "0.1.9"), at);
  // Two wide characters at two columns each and two letters make 6, though the string has 8 bytes.
  EXPECT_EQ(StatusReport::Width("\xe6\x97\xa5\xe6\x9c\xac" "ab"), 6u);
}

namespace {

// A UDP socket on loopback that answers queries as the test tells it to.
class Responder {
 public:
  // Gets each datagram with its sender; may answer through the socket.
  using Behaviour = std::function<void(std::string_view, const udp::endpoint&, udp::socket&)>;

  // The first receive is queued before the thread starts, because run() returns at once when the
  // io_context has no work. Port 0 lets the system choose a free port, which Target then reports.
  explicit Responder(Behaviour behaviour)
      : socket_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        behaviour_(std::move(behaviour)) {
    Receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The pending receive would keep run() going for ever, so the loop is stopped before the join.
  // The join must finish before the members go, as the handler uses them from that thread.
  ~Responder() {
    io_.stop();
    thread_.join();
  }
  StatusTarget Target() const { return {"127.0.0.1", socket_.local_endpoint().port()}; }
  int Queries() const { return queries_; }

 private:
  // One receive is outstanding at a time, and the next starts only after the behaviour returns, so
  // buffer_ and from_ are not overwritten while it reads them. The view it gets is valid for that
  // call only.
  void Receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                               [this](const boost::system::error_code& ec, std::size_t n) {
                                 // An error ends the chain, as no further receive is queued.
                                 if (ec) return;
                                 ++queries_;
                                 behaviour_(std::string_view(buffer_.data(), n), from_, socket_);
                                 Receive();
                               });
  }

  boost::asio::io_context io_;
  udp::socket socket_;
  Behaviour behaviour_;
  std::array<char, 2048> buffer_{};
  udp::endpoint from_;
  // Raised on the responder's thread and read on the test's, hence atomic.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

Responder::Behaviour Answer(std::string reply) {
  return [reply](std::string_view data, const udp::endpoint& from, udp::socket& socket) {
    // Replies only to a datagram of the single byte 0xE0, so a query in another form would show up
    // as NoAnswer. The closure owns a copy of the reply, since the caller's string may be a
    // temporary.
    if (data == std::string_view("\xe0", 1)) socket.send_to(boost::asio::buffer(reply), from);
  };
}

// A port on loopback that nobody listens on.
StatusTarget ClosedPort() {
  // Binding to port 0 obtains a free port number; the socket closes on return, which leaves the
  // port without a listener.
  boost::asio::io_context io;
  udp::socket s(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return {"127.0.0.1", s.local_endpoint().port()};
}

constexpr std::chrono::milliseconds kWait(300);

}  // namespace

// The five servers finish in different ways and at different times, yet each result must sit at
// its target's index. Names under .invalid are reserved never to resolve, so the last one fails on
// any network.
TEST(StatusQueryRunTest, AsksEveryServerAndKeepsTheOrder) {
  Responder good(Answer(Line("KVR \"One\"", "3", "20", "stage:Velmora")));
  Responder bad(Answer("{\"nam\":\"half"));
  Responder silent([](std::string_view, const udp::endpoint&, udp::socket&) {});
  StatusTarget closed = ClosedPort();

  auto results = StatusQuery(kWait, 1).Run(
      {good.Target(), bad.Target(), silent.Target(), closed, {"name.invalid", 1}});
  ASSERT_EQ(results.size(), 5u);

  EXPECT_EQ(results[0].outcome, Outcome::Answered);
  ASSERT_TRUE(results[0].status);
  EXPECT_EQ(results[0].status->name, "KVR \"One\"");
  EXPECT_EQ(results[0].status->connections, 3);
  EXPECT_GE(results[0].roundTripMs, 0.0);
  EXPECT_EQ(results[0].target, "127.0.0.1:" + std::to_string(good.Target().port));
  // The target was already numeric, so resolving it gives the same text.
  EXPECT_EQ(results[0].address, results[0].target);

  EXPECT_EQ(results[1].outcome, Outcome::Malformed);
  EXPECT_EQ(results[1].reply, "{\"nam\":\"half");

  EXPECT_EQ(results[2].outcome, Outcome::NoAnswer);
  EXPECT_EQ(silent.Queries(), 2);  // the first query and one retry

  // A datagram to an unbound loopback port brings back an ICMP port unreachable error, which is
  // what sets Refused apart from a server that stays silent.
  EXPECT_EQ(results[3].outcome, Outcome::Refused);
  EXPECT_EQ(results[4].outcome, Outcome::Unresolved);
  EXPECT_TRUE(results[4].address.empty());
}

TEST(StatusQueryRunTest, RetriesServersThatMissedTheFirstQuery) {
  // The counter lives in the test because an atomic cannot be copied into a std::function. It is
  // declared before the Responder, so it is still there until the responder's thread has been
  // joined.
  auto dropFirst = [](std::atomic<int>& seen) {
    return [&seen](std::string_view, const udp::endpoint& from, udp::socket& socket) {
      // The old value is compared: the first datagram sees 0 and is dropped, the second sees 1 and
      // is answered.
      if (seen++ == 0) return;
      std::string reply = Line("late", "1", "2", "s");
      socket.send_to(boost::asio::buffer(reply), from);
    };
  };
  std::atomic<int> seenA{0}, seenB{0};
  Responder a(dropFirst(seenA));
  EXPECT_EQ(StatusQuery(kWait, 1).Run({a.Target()})[0].outcome, Outcome::Answered);

  Responder b(dropFirst(seenB));
  // With no retry allowed, the dropped query is the only one sent.
  EXPECT_EQ(StatusQuery(kWait, 0).Run({b.Target()})[0].outcome, Outcome::NoAnswer);
  EXPECT_EQ(b.Queries(), 1);
}

TEST(StatusQueryRunTest, IgnoresAnswersFromAnyOtherAddress) {
  // Replies to the querier from a second socket: the source does not match
  // the server that was asked, so the answer must not count.
  boost::asio::io_context io;
  // Used only for blocking sends from the responder's thread, so its io_context never has to run.
  udp::socket other(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  Responder spoofer([&other](std::string_view, const udp::endpoint& from, udp::socket&) {
    std::string reply = Line("spoofed", "1", "2", "s");
    other.send_to(boost::asio::buffer(reply), from);
  });
  auto result = StatusQuery(kWait, 0).Run({spoofer.Target()})[0];
  EXPECT_EQ(result.outcome, Outcome::NoAnswer);
  EXPECT_FALSE(result.status);
}

TEST(StatusQueryRunTest, ReadsTheServersOwnLineWithQuotesInNameAndStage) {
  Config config;
  config.port = 0;
  // Holds a piece that looks like the end of the name and a version of 9; the version read must
  // still be 0.1.9.
  config.server_name = "The \"Q\" Hall\",\"ver\":\"9";
  config.stage = "stage:\"x\"}\n";
  config.capacity = 7;
  network::Server server(config);
  auto handler = std::make_shared<network::Server::Handler>([](network::Command) {});
  // Start gets a thread of its own, because Run blocks this one until the answer is in.
  std::thread loop([&] { server.Start(handler); });
  auto result = StatusQuery(std::chrono::milliseconds(2000), 1).Run({{"127.0.0.1", server.LocalPort()}})[0];
  server.Stop();
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  loop.join();

  ASSERT_EQ(result.outcome, Outcome::Answered) << result.reply;
  EXPECT_EQ(result.status->name, config.server_name);
  EXPECT_EQ(result.status->stage, config.stage);
  EXPECT_EQ(result.status->version, "0.1.9");
  // Asking for the status does not itself count as a connection.
  EXPECT_EQ(result.status->connections, 0);
  EXPECT_EQ(result.status->capacity, 7);
}
