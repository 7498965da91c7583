// Requests to the operators' HTTP listeners of an in-process server, over
// loopback: the admin API (with its token "fuzz-token" and one ban, of
// "10.0.*", in place) and the metrics page,
// each behind its bounded listener. The input is
//   listener and filler (1 byte) | request bytes
// where bit 0 picks the listener (0: admin API, 1: metrics page) and bits
// 1..7 give a filler header of that many 128-byte blocks, put after the
// request's first line, so the head limit is in reach of short inputs.
// The client sends the bytes, ends its side and reads until the server closes.
// Whatever arrives must be one whole HTTP response that closes the connection,
// with a status the listener can give, JSON where it says so; a request the
// HTTP grammar takes in full (read with the listener's limits) must be
// answered, and one it does not take may get nothing but a refusal (400,
// 413, 431); and no connection may stay open once the client has gone.
#include "FuzzCheck.h"
#include "Loopback.h"

#include <kavora/account/AccountManager.h>
#include <kavora/base/Config.h>
#include <kavora/listener/Server.h>
#include <kavora/server/AdminApi.h>
#include <kavora/server/ConfigReload.h>
#include <kavora/server/MetricsPage.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

using namespace kavora;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

constexpr std::string_view Token = "fuzz-token";
constexpr std::size_t FillerBlockBytes = 128;
// The ban every input finds in place.
constexpr std::string_view StandingBan = "10.0.*";

// What the client saw of one exchange.
struct Exchange {
  std::string reply;
  // The connection ended with a reset rather than an orderly close; the
  // reply may then be cut short by the system.
  bool reset = false;
};

class HttpFixture {
 public:
  static HttpFixture& Instance() {
    static HttpFixture fixture;
    return fixture;
  }

  // The listener's port: 0 the admin API, 1 the metrics page.
  uint16_t Port(int listener) const { return listener == 0 ? adminPort_ : metricsPort_; }
  const listener::HttpListener::Limits& Limits(int listener) const {
    return listener == 0 ? server::AdminApi::RequestLimits : server::MetricsPage::ScrapeLimits;
  }

  Exchange Send(int listener, const std::string& request) {
    tcp::socket socket(clientIo_);
    ConnectLoopback(socket, Port(listener));
    socket.non_blocking(true);
    Exchange result;
    std::size_t sent = 0;
    bool shut = false;
    char chunk[16 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      bool progress = false;
      boost::system::error_code error;
      if (sent < request.size()) {
        const std::size_t n = socket.write_some(boost::asio::buffer(request.data() + sent, request.size() - sent), error);
        if (!error) {
          sent += n;
          progress = n > 0;
        } else if (error != boost::asio::error::would_block) {
          // The server answered and closed before taking it all.
          sent = request.size();
        }
      }
      if (sent == request.size() && !shut) {
        socket.shutdown(tcp::socket::shutdown_send, error);
        shut = true;
      }
      const std::size_t n = socket.read_some(boost::asio::buffer(chunk), error);
      if (!error) {
        result.reply.append(chunk, n);
        progress = true;
      } else if (error == boost::asio::error::eof) {
        break;
      } else if (error != boost::asio::error::would_block) {
        result.reset = true;
        break;
      }
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "no end of the exchange within 10 s (%zu of %zu bytes sent)",
                 sent, request.size());
      if (server_->IoContext().poll() == 0 && !progress) {
        server_->IoContext().run_one_for(std::chrono::milliseconds(1));
      }
    }
    return result;
  }

  // Runs the server's loop until both listeners have let go of every
  // connection; then puts the bans back to the one every input starts with
  // (so that a removal can find it), and builds everything anew after a
  // drain, which stops the loop.
  void Settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (admin_->OpenConnections() + metrics_->OpenConnections() > 0) {
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "a listener holds %zu connections after the client left",
                 admin_->OpenConnections() + metrics_->OpenConnections());
      server_->IoContext().run_one_for(std::chrono::milliseconds(1));
    }
    auto& bans = server_->Bans();
    for (const auto& ban : bans.List(admission::BanList::Now())) bans.Remove(ban.pattern);
    if (server_->Draining()) Build();
    server_->Bans().Add({std::string(StandingBan), "fixture", admission::BanList::Now(), 0});
  }

 private:
  HttpFixture() {
    config_.port = 0;
    config_.address = "127.0.0.1";
    // Bans stay in memory; nothing judges the (absent) game clients.
    config_.bans_file.clear();
    config_.idle_timeout_seconds = 0;
    config_.login_timeout_seconds = 0;
    config_.autoban_count = 0;
    Build();
  }

  void Build() {
    metrics_.reset();
    admin_.reset();
    reload_.reset();
    server_.reset();
    server_ = std::make_unique<listener::Server>(config_);
    accounts_ = std::make_unique<account::AccountManager>(std::chrono::hours(24));
    for (const char* key : {"fuzz key 1", "fuzz key 2"}) accounts_->SetOnline(accounts_->CreateUser(key));
    reload_ = std::make_unique<server::ConfigReload>("no-such-config.json", config_, base::Config::Report{}, *server_);
    const tcp::endpoint any{boost::asio::ip::address_v4::loopback(), 0};
    admin_ = std::make_unique<server::AdminApi>(server_->IoContext(), any, *server_, *accounts_, std::string(Token));
    metrics_ = std::make_unique<server::MetricsPage>(server_->IoContext(), any, *server_, *reload_);
    adminPort_ = PortOf(admin_->Url());
    metricsPort_ = PortOf(metrics_->Url());
    server_->Bans().Add({std::string(StandingBan), "fixture", admission::BanList::Now(), 0});
  }

  static uint16_t PortOf(const std::string& url) {
    const std::size_t colon = url.rfind(':');
    return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
  }

  base::Config config_;
  std::unique_ptr<listener::Server> server_;
  std::unique_ptr<account::AccountManager> accounts_;
  std::unique_ptr<server::ConfigReload> reload_;
  std::unique_ptr<server::AdminApi> admin_;
  std::unique_ptr<server::MetricsPage> metrics_;
  uint16_t adminPort_ = 0;
  uint16_t metricsPort_ = 0;
  boost::asio::io_context clientIo_;
};

// How the listener's own parser, with the listener's limits, takes the bytes.
enum class Verdict { Complete, Incomplete, HeadTooLarge, BodyTooLarge, Malformed };

struct Parsed {
  Verdict verdict = Verdict::Incomplete;
  bool head = false;  // a HEAD request, answered without a body
};

Parsed ParseRequest(std::string_view bytes, const listener::HttpListener::Limits& limits) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.maxHeadBytes));
  parser.body_limit(limits.maxBodyBytes);
  parser.eager(true);
  Parsed parsed;
  if (bytes.empty()) return parsed;
  boost::system::error_code error;
  while (!parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    bytes.remove_prefix(used);
    if (error != http::error::need_more) break;
    error = {};
    // Every byte is there: what the parser cannot use yet never completes.
    if (used == 0) {
      parser.put_eof(error);
      break;
    }
  }
  if (parser.is_header_done()) parsed.head = parser.get().method() == http::verb::head;
  if (parser.is_done() && !error) {
    parsed.verdict = Verdict::Complete;
  } else if (error == http::error::header_limit) {
    parsed.verdict = Verdict::HeadTooLarge;
  } else if (error == http::error::body_limit) {
    parsed.verdict = Verdict::BodyTooLarge;
  } else if (error && error != http::error::partial_message && error != http::error::end_of_stream &&
             error != http::error::need_more) {
    parsed.verdict = Verdict::Malformed;
  }
  return parsed;
}

void CheckReply(int listener, const Exchange& exchange, const Parsed& request) {
  const bool answered = !exchange.reply.empty();
  FUZZ_CHECK(answered || exchange.reset || request.verdict != Verdict::Complete,
             "no answer to a request the grammar takes in full");
  if (!answered) return;

  http::response_parser<http::string_body> parser;
  parser.skip(request.head);
  parser.body_limit(64 * 1024 * 1024);
  parser.eager(true);
  boost::system::error_code error;
  std::string_view bytes = exchange.reply;
  while (!bytes.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    bytes.remove_prefix(used);
    if (error && error != http::error::need_more) break;
    if (error == http::error::need_more && used == 0) break;
    error = {};
  }
  if (exchange.reset && !parser.is_done()) return;  // cut short by the reset
  FUZZ_CHECK(parser.is_done() && !error, "the answer is not one whole HTTP response (%s): %.200s",
             error.message().c_str(), exchange.reply.c_str());
  FUZZ_CHECK(bytes.empty(), "%zu bytes after the response", bytes.size());
  const auto& response = parser.get();
  FUZZ_CHECK(!response.keep_alive(), "a response that keeps the connection");
  const int status = static_cast<int>(response.result_int());
  // 421: a Host the admin API does not serve; 503: a health endpoint that
  // is not ready (or a scrape the loop could not render in time).
  static const std::set<int> adminStatuses{200, 202, 400, 401, 404, 405, 409, 413, 421, 431, 500};
  static const std::set<int> metricsStatuses{200, 400, 404, 405, 413, 431, 503};
  FUZZ_CHECK((listener == 0 ? adminStatuses : metricsStatuses).count(status) == 1, "status %d from %s", status,
             listener == 0 ? "the admin API" : "the metrics page");
  // Read in pieces as they arrive, a broken request may meet its first
  // fault at another place than read whole; but a refusal stays a refusal.
  const bool refusal = status == 400 || status == 413 || status == 431;
  switch (request.verdict) {
    case Verdict::Complete:
      FUZZ_CHECK(status != 413 && status != 431, "a request within the limits got %d", status);
      break;
    case Verdict::BodyTooLarge:
      FUZZ_CHECK(status == 413 || status == 400, "a body over the limit got %d", status);
      break;
    default:
      FUZZ_CHECK(refusal, "a request the grammar does not take in full got %d", status);
  }
  const auto type = response.find(http::field::content_type);
  if (!request.head && type != response.end() && type->value() == "application/json") {
    boost::system::error_code jsonError;
    const boost::json::value value = boost::json::parse(response.body(), jsonError);
    FUZZ_CHECK(!jsonError && value.is_object(), "a JSON answer that does not parse as an object: %.200s",
               response.body().c_str());
    FUZZ_CHECK(status < 400 || value.as_object().contains("error"), "a %d answer without \"error\"", status);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  HttpFixture& fixture = HttpFixture::Instance();
  const int listener = data[0] & 1;
  const std::size_t fillerBlocks = data[0] >> 1;
  std::string request(reinterpret_cast<const char*>(data + 1), size - 1);
  if (fillerBlocks > 0) {
    const std::size_t lineEnd = request.find("\r\n");
    if (lineEnd != std::string::npos) {
      request.insert(lineEnd + 2, "X-Fill: " + std::string(fillerBlocks * FillerBlockBytes, 'f') + "\r\n");
    }
  }
  const Parsed parsed = ParseRequest(request, fixture.Limits(listener));
  const Exchange exchange = fixture.Send(listener, request);
  CheckReply(listener, exchange, parsed);
  fixture.Settle();
  return 0;
}
