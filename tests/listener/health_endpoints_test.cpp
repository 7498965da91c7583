// The health endpoints of the metrics listener against a real server and
// run loop: ready, full, draining, and a stalled loop that fails them
// instead of leaving them unanswered.
#include <kavora/listener/Server.h>
#include <kavora/server/ConfigReload.h>
#include <kavora/server/MetricsPage.h>
#include "support/RawTcpClient.h"
#include "support/WaitUntil.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace kavora::base;
using namespace kavora::listener;
using namespace kavora::transport;
using namespace kavora::server;

namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

struct Answer {
  int status = 0;
  std::string body;
};

// One request to 127.0.0.1:port; nullopt when it is not answered in time.
std::optional<Answer> Ask(uint16_t port, const std::string& target, http::verb method = http::verb::get,
                          std::chrono::milliseconds timeout = 10s) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  http::request<http::empty_body> request(method, target, 11);
  request.set(http::field::host, "127.0.0.1");
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  if (method == http::verb::head) parser.skip(true);
  bool answered = false;
  stream.expires_after(timeout);
  stream.async_connect({boost::asio::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code error) {
    if (error) return;
    http::async_write(stream, request, [&](boost::system::error_code error, std::size_t) {
      if (error) return;
      http::async_read(stream, buffer, parser, [&](boost::system::error_code error, std::size_t) {
        answered = !error;
      });
    });
  });
  io.run();
  if (!answered) return std::nullopt;
  return Answer{static_cast<int>(parser.get().result_int()), parser.get().body()};
}

// A server with its metrics listener, its loop on a thread of its own.
class HealthEndpointsTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds Bound{600};

  void Start(int32_t capacity = 20) {
    config_.port = 0;
    config_.address = "127.0.0.1";
    config_.capacity = capacity;
    server_ = std::make_unique<Server>(config_);
    reload_ = std::make_unique<ConfigReload>("no_such_config.json", config_, Config::Report{}, *server_);
    // Made before the loop runs and destroyed after it ends, as its contract asks.
    page_ = std::make_unique<MetricsPage>(server_->IoContext(),
                                          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                          *server_, *reload_, Bound);
    port_ = static_cast<uint16_t>(std::stoi(page_->Url().substr(page_->Url().rfind(':') + 1)));
    loop_ = std::thread([this] {
      server_->Start(std::make_shared<Server::Handler>([](ConnectionEvent) {}));
    });
  }

  void TearDown() override {
    if (loop_.joinable()) {
      server_->Stop();
      loop_.join();
    }
    page_.reset();
    reload_.reset();
    server_.reset();
  }

  // Waits until `target` answers `status` with `body`; the last answer otherwise.
  bool AnswersWith(const std::string& target, int status, const std::string& body) {
    return WaitUntil([&] {
      const auto answer = Ask(port_, target);
      return answer && answer->status == status && answer->body == body;
    }, 10s);
  }

  Config config_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<ConfigReload> reload_;
  std::unique_ptr<MetricsPage> page_;
  std::thread loop_;
  uint16_t port_ = 0;
};

TEST_F(HealthEndpointsTest, ALiveServerWithRoomIsReadyAndOtherRequestsAreTurnedAway) {
  Start();
  ASSERT_TRUE(AnswersWith("/readyz", 200, "ready\n"));
  const struct {
    const char* target;
    http::verb method;
    int status;
    std::string body;
  } cases[] = {
      {"/livez", http::verb::get, 200, "ok\n"},
      {"/readyz", http::verb::head, 200, ""},
      {"/livez", http::verb::post, 405, ""},
      {"/healthz", http::verb::get, 404, "Not found; the metrics are at /metrics, the health at /livez and /readyz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = Ask(port_, c.target, c.method);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
  // The scrape is still rendered, now on the loop for the listener's thread.
  const auto scrape = Ask(port_, "/metrics");
  ASSERT_TRUE(scrape.has_value());
  EXPECT_EQ(scrape->status, 200);
  EXPECT_NE(scrape->body.find("\nkavora_capacity 20\n"), std::string::npos) << scrape->body;
}

TEST_F(HealthEndpointsTest, AFullServerIsLiveButNotReadyUntilAConnectionLeaves) {
  Start(1);
  ASSERT_TRUE(AnswersWith("/readyz", 200, "ready\n"));
  auto player = std::make_unique<RawTcpClient>(server_->LocalPort());
  ASSERT_TRUE(player->ReadFrame().has_value());
  EXPECT_TRUE(AnswersWith("/readyz", 503, "not ready: full (1 of 1 connections)\n"));
  EXPECT_EQ(Ask(port_, "/livez")->status, 200);
  player.reset();
  EXPECT_TRUE(AnswersWith("/readyz", 200, "ready\n"));
}

TEST_F(HealthEndpointsTest, ADrainFailsReadinessAtOnce) {
  Start();
  ASSERT_TRUE(AnswersWith("/readyz", 200, "ready\n"));
  // Held open, so that the drain does not end the server at once.
  RawTcpClient player(server_->LocalPort());
  ASSERT_TRUE(player.ReadFrame().has_value());
  std::promise<void> drained;
  boost::asio::post(server_->IoContext(), [&] {
    server_->Operators().Drain(60s);
    drained.set_value();
  });
  drained.get_future().wait();
  // The very next probe, not one after the loop's next record.
  const auto answer = Ask(port_, "/readyz");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "not ready: draining\n");
  EXPECT_EQ(Ask(port_, "/livez")->status, 200);
}

TEST_F(HealthEndpointsTest, AStalledLoopFailsBothWithinTheBoundAndAScrapeIsCutShort) {
  Start();
  ASSERT_TRUE(AnswersWith("/livez", 200, "ok\n"));
  std::promise<void> release;
  std::promise<void> stalled;
  boost::asio::post(server_->IoContext(), [&] {
    stalled.set_value();
    release.get_future().wait();
  });
  stalled.get_future().wait();
  const auto since = std::chrono::steady_clock::now();

  std::optional<Answer> live;
  ASSERT_TRUE(WaitUntil([&] {
    live = Ask(port_, "/livez", http::verb::get, 2s);
    // Answered every time, first ok and then failing: never left hanging.
    EXPECT_TRUE(live.has_value());
    return live && live->status == 503;
  }, 10s));
  // Failing takes the bound from the loop's last record, which came at most
  // one sample interval before the stall began.
  EXPECT_GE(std::chrono::steady_clock::now() - since, Bound - MetricsPage::LagSampleInterval);
  EXPECT_EQ(live->body.rfind("run loop stalled: no answer for ", 0), 0u) << live->body;
  const auto ready = Ask(port_, "/readyz", http::verb::get, 2s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body.rfind("not ready: run loop stalled for ", 0), 0u) << ready->body;
  // A scrape needs the loop: it is a 503 at the answer deadline, not a hang.
  const auto scrape = Ask(port_, "/metrics", http::verb::get, 20s);
  ASSERT_TRUE(scrape.has_value());
  EXPECT_EQ(scrape->status, 503);
  EXPECT_EQ(scrape->body, "No answer in time\n");

  release.set_value();
  EXPECT_TRUE(AnswersWith("/livez", 200, "ok\n"));
  EXPECT_TRUE(AnswersWith("/readyz", 200, "ready\n"));
}

}  // namespace
