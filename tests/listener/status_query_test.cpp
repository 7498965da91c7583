/*
 * Checks how server addresses are parsed and how a query run classifies what each server sends
 * back. Most of the run tests start Responder objects on loopback, each with its own socket and
 * thread, pass their Target() to StatusQuery::Run and compare the results by position. The last
 * test asks a real listener Server instead, so the line it formats and the parser are checked
 * against each other. Ports are picked by the system, so a responder must exist before its target
 * can be taken.
 */
#include <kavora/base/Config.h>
#include <kavora/client/StatusQuery.h>
#include <kavora/listener/Server.h>
#include <kavora/wire/StatusLine.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

using namespace kavora::base;
using namespace kavora::wire;
using namespace kavora::listener;
using namespace kavora::client;

using Outcome = StatusResult::Outcome;
using boost::asio::ip::udp;

namespace {

// The line a server with these values would send.
std::string Line(std::string name, int64_t connections, int64_t capacity, std::string stage) {
  return kavora::wire::StatusLine::Format({std::move(name), "0.1.9", connections, capacity, std::move(stage)});
}

}  // namespace

TEST(StatusTargetTest, ParsesHostAndPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  };
  // A text without a port gets 39390, and a given port must lie between 1 and 65535. An IPv6
  // address has to stand in brackets, which are dropped from the host: "[::1]:5" gives "::1" and
  // 5, while a bare "::1" is refused.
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
    // ASSERT, because a missing target must end the test before it is dereferenced below. The host
    // and port of a refused row are not compared.
    ASSERT_EQ(target.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
  }
}

namespace {

// A UDP socket on loopback that answers queries as the test tells it to.
class Responder {
 public:
  // Gets each datagram with its sender; may answer through the socket.
  using Behaviour = std::function<void(std::string_view, const udp::endpoint&, udp::socket&)>;

  // Port 0 lets the system pick a free port. The first receive is queued before the thread starts,
  // so that io_.run() finds work and does not return at once.
  explicit Responder(Behaviour behaviour)
      : socket_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        behaviour_(std::move(behaviour)) {
    Receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The loop is stopped and joined before the members go, because the receive handler reaches the
  // socket, the buffer and the behaviour through `this`.
  ~Responder() {
    io_.stop();
    thread_.join();
  }
  StatusTarget Target() const { return {"127.0.0.1", socket_.local_endpoint().port()}; }
  int Queries() const { return queries_; }

 private:
  void Receive() {
    // The buffer and the sender are members because they must outlive this call. Only one receive
    // is pending at a time, so neither is overwritten while the behaviour reads it.
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                               [this](const boost::system::error_code& ec, std::size_t n) {
                                 if (ec) return;
                                 // Counted before the behaviour runs, so that queries it leaves
                                 // unanswered count too.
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
  // Raised on the responder's thread and read on the test's thread.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Replies only to the one-byte query 0xE0. The reply is captured by copy because the returned
// function outlives this call.
Responder::Behaviour Answer(std::string reply) {
  return [reply](std::string_view data, const udp::endpoint& from, udp::socket& socket) {
    if (data == std::string_view("\xe0", 1)) socket.send_to(boost::asio::buffer(reply), from);
  };
}

// A port on loopback that nobody listens on.
StatusTarget ClosedPort() {
  // The socket is bound only to obtain a free port number; it closes on return, after the number
  // has been read.
  boost::asio::io_context io;
  udp::socket s(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return {"127.0.0.1", s.local_endpoint().port()};
}

constexpr std::chrono::milliseconds Wait(300);

}  // namespace

TEST(StatusQueryRunTest, AsksEveryServerAndKeepsTheOrder) {
  Responder good(Answer(Line("KVR \"One\"", 3, 20, "stage:Velmora")));
  Responder bad(Answer("{\"nam\":\"half"));
  Responder silent([](std::string_view, const udp::endpoint&, udp::socket&) {});
  StatusTarget closed = ClosedPort();

  // Five kinds of server share one run, so a slow or failing one must not shift or spoil the
  // results of the others. The second constructor argument allows one repeat of an unanswered
  // query.
  auto results = StatusQuery(Wait, 1).Run(
      {good.Target(), bad.Target(), silent.Target(), closed, {"name.invalid", 1}});
  ASSERT_EQ(results.size(), 5u);

  EXPECT_EQ(results[0].outcome, Outcome::Answered);
  ASSERT_TRUE(results[0].status);
  EXPECT_EQ(results[0].status->name, "KVR \"One\"");
  EXPECT_EQ(results[0].status->connections, 3);
  EXPECT_GE(results[0].roundTripMs, 0.0);
  EXPECT_EQ(results[0].target, "127.0.0.1:" + std::to_string(good.Target().port));
  // The target was given as a numeric address, so resolving it yields the same text.
  EXPECT_EQ(results[0].address, results[0].target);

  EXPECT_EQ(results[1].outcome, Outcome::Malformed);
  EXPECT_EQ(results[1].reply, "{\"nam\":\"half");

  EXPECT_EQ(results[2].outcome, Outcome::NoAnswer);
  EXPECT_EQ(silent.Queries(), 2);  // the first query and one retry

  // On loopback a datagram to a closed port is reported back to the sender as an error, which
  // tells this case from a silent server.
  EXPECT_EQ(results[3].outcome, Outcome::Refused);
  // Names under .invalid are reserved and never resolve, so there is no address to report either.
  EXPECT_EQ(results[4].outcome, Outcome::Unresolved);
  EXPECT_TRUE(results[4].address.empty());
}

TEST(StatusQueryRunTest, RetriesServersThatMissedTheFirstQuery) {
  // The counter is captured by reference and must outlive the responder: seenA and seenB are
  // declared before a and b, and so are destroyed after them.
  auto dropFirst = [](std::atomic<int>& seen) {
    return [&seen](std::string_view, const udp::endpoint& from, udp::socket& socket) {
      // The first datagram sees 0 and is dropped; the second sees 1 and is answered.
      if (seen++ == 0) return;
      std::string reply = Line("late", 1, 2, "s");
      socket.send_to(boost::asio::buffer(reply), from);
    };
  };
  std::atomic<int> seenA{0}, seenB{0};
  Responder a(dropFirst(seenA));
  EXPECT_EQ(StatusQuery(Wait, 1).Run({a.Target()})[0].outcome, Outcome::Answered);

  Responder b(dropFirst(seenB));
  EXPECT_EQ(StatusQuery(Wait, 0).Run({b.Target()})[0].outcome, Outcome::NoAnswer);
  EXPECT_EQ(b.Queries(), 1);
}

TEST(StatusQueryRunTest, IgnoresAnswersFromAnyOtherAddress) {
  // Replies to the querier from a second socket: the source does not match
  // the server that was asked, so the answer must not count.
  boost::asio::io_context io;
  // Declared before the responder, whose thread sends through it, so that it is destroyed later.
  udp::socket other(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  Responder spoofer([&other](std::string_view, const udp::endpoint& from, udp::socket&) {
    std::string reply = Line("spoofed", 1, 2, "s");
    other.send_to(boost::asio::buffer(reply), from);
  });
  auto result = StatusQuery(Wait, 0).Run({spoofer.Target()})[0];
  EXPECT_EQ(result.outcome, Outcome::NoAnswer);
  EXPECT_FALSE(result.status);
}

TEST(StatusQueryRunTest, ReadsTheServersOwnLineWithQuotesInNameAndStage) {
  Config config;
  config.port = 0;
  // If its quotes were sent bare, this name would end early and add a second "ver" field with the
  // value 9. The version check below would notice that.
  config.server_name = "The \"Q\" Hall\",\"ver\":\"9";
  config.stage = "stage:\"x\"}\n";
  config.capacity = 7;
  kavora::listener::Server server(config);
  auto handler = std::make_shared<kavora::listener::Server::Handler>([](kavora::transport::ConnectionEvent) {});
  // The server runs on a thread of its own while the test queries it. The first ASSERT comes only
  // after Stop and join, since leaving the test with a joinable std::thread would terminate the
  // process.
  std::thread loop([&] { server.Start(handler); });
  auto result = StatusQuery(std::chrono::milliseconds(2000), 1).Run({{"127.0.0.1", server.LocalPort()}})[0];
  server.Stop();
  loop.join();

  ASSERT_EQ(result.outcome, Outcome::Answered) << result.reply;
  EXPECT_EQ(result.status->name, config.server_name);
  EXPECT_EQ(result.status->stage, config.stage);
  EXPECT_EQ(result.status->version, "0.1.9");
  EXPECT_EQ(result.status->connections, 0);
  EXPECT_EQ(result.status->capacity, 7);
}
