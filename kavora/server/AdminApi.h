#pragma once

#include <kavora/listener/HttpListener.h>
#include <kavora/base/LineBudget.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>

namespace kavora::account {
class AccountManager;
}  // namespace kavora::account
namespace kavora::listener {
class Server;
}  // namespace kavora::listener

namespace kavora::server {

// The operators' HTTP API and web console, on a listener of its own and on
// the server's run loop. Every /api/ request carries the bearer token;
// answers are JSON. It lists the sessions and the users, kicks a session,
// adds, lists and removes bans, drains the server and reports its status and
// a ring of per-second samples for the console's chart. Every action writes
// one INFO line naming who asked. The console page itself holds no data and
// needs no token. Only requests for a host it serves are answered (against
// names rebound to this address), every answer forbids framing, and every
// string in a JSON answer is valid UTF-8, whatever bytes a client sent.
// Which request reaches which call is one table, Routes(); a request is
// refused in this order: a host not served (421), a path under /api/ without
// the token (401) or with a body that is no JSON object (400), a path no row
// has (404), a method none of the path's rows takes (405).
class AdminApi {
 public:
  // Bounded like every operators' request (listener::HttpListener::Limits),
  // with room for a small JSON body.
  static constexpr std::size_t MaxRequestBodyBytes = 16 * 1024;
  static constexpr listener::HttpListener::Limits RequestLimits{.maxBodyBytes = MaxRequestBodyBytes};
  // Users listed at most in one answer.
  static constexpr std::size_t MaxListedUsers = 10000;
  // The chart's samples: one a second for the last five minutes.
  static constexpr std::chrono::seconds SampleInterval{1};
  static constexpr std::size_t MaxSamples = 300;
  // Longest drain and ban accepted.
  static constexpr int64_t MaxDrainSeconds = 24 * 3600;
  static constexpr int64_t MaxBanSeconds = 10LL * 365 * 24 * 3600;
  // Longest operator name taken from a request for the log.
  static constexpr std::size_t MaxOperatorNameBytes = 64;

  // Binds and listens; throws a system error "<word>: <message>".
  AdminApi(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, listener::Server& server,
           const account::AccountManager& accounts, std::string token);
  AdminApi(const AdminApi&) = delete;
  AdminApi& operator=(const AdminApi&) = delete;

  // The console's URL with the bound port.
  std::string Url() const { return listener_.BaseUrl() + "/"; }
  // Connections its listener holds open.
  std::size_t OpenConnections() const { return listener_.OpenConnections(); }

  listener::HttpListener::Response Answer(const listener::HttpListener::Request& request, const std::string& peer);

 private:
  struct Sample {
    int64_t time = 0;
    int32_t connections = 0;
    double framesInPerSecond = 0;
    double framesOutPerSecond = 0;
  };

  // One request as a route's handler gets it.
  struct Call;
  using Response = listener::HttpListener::Response;

  // Who may use a route: the console page anybody who reaches the
  // listener, every path under /api/ only with the bearer token.
  enum class Access { Page, Token };
  // A row of the route table. `path` is exact, or holds one "*" that stands
  // for the rest between its two sides (a session id). A row whose method is
  // AnyOtherMethod takes the methods the path's other rows do not.
  struct Route {
    boost::beast::http::verb method;
    std::string_view path;
    Access access;
    Response (AdminApi::*handle)(const Call&);
  };
  static constexpr boost::beast::http::verb AnyOtherMethod = boost::beast::http::verb::unknown;
  static std::span<const Route> Routes();

  void TakeSample();
  // Every answer but the frame headers: the host check, then the route table.
  Response Dispatch(const listener::HttpListener::Request& request, const std::string& peer);
  // 405 with the methods the path's rows take.
  Response MethodNotAllowed(const Call& call) const;

  Response Console(const Call& call);
  Response ConsoleMethod(const Call& call);
  Response Status(const Call& call);
  Response Sessions(const Call& call);
  Response Users(const Call& call);
  Response Samples(const Call& call);
  Response Kick(const Call& call);
  Response ListBans(const Call& call);
  Response AddBan(const Call& call);
  Response RemoveBan(const Call& call);
  Response OtherBanMethod(const Call& call);
  Response Drain(const Call& call);
  // The request names a host this listener serves: an address, localhost
  // (at its port), or one of the configured admin_hosts.
  bool ServesHost(const listener::HttpListener::Request& request) const;

  listener::Server& server_;
  const account::AccountManager& accounts_;
  const std::string token_;
  // The count of refusal lines held back comes a second after the first.
  boost::asio::steady_timer heldBackTimer_;
  base::LineBudget refusedLines_;
  boost::asio::steady_timer sampleTimer_;
  std::chrono::steady_clock::time_point nextSample_;
  uint64_t lastFramesIn_ = 0;
  uint64_t lastFramesOut_ = 0;
  std::deque<Sample> samples_;
  listener::HttpListener listener_;
};

}  // namespace kavora::server
