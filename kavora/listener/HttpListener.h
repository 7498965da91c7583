#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kavora::listener {

// A small HTTP/1.1 listener for the operators' pages: one request per
// connection, answered by the handler on the listener's io_context (the run
// loop, or a thread of its own), then closed. A deferred handler may answer
// later and from any thread; an answer that has not come within the answer
// deadline is a 503.
// Bounded in connections (all, and per peer address group), in the request head
// and body, and in the time a whole request may take to arrive and its
// answer to leave. When a limit is reached, the connection that has waited
// longest for its request makes room for the new one, so slow clients cannot
// keep out one that sends its request at once; connections already being
// answered are never cut for a newcomer. An answer to HEAD, whatever the
// handler built, goes out as the head alone, with the body's length.
class HttpListener {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  // Runs on the listener's io_context; `peer` is the client's address as
  // the log shows it.
  using Handler = std::function<Response(const Request& request, const std::string& peer)>;

  // Hands a deferred handler's answer back to the connection; copyable,
  // callable from any thread. The first call counts; a call after the
  // connection or the listener has gone does nothing.
  class Reply {
   public:
    void operator()(Response response) const;

    // Made by the listener only: Target is its own.
    struct Target;
    explicit Reply(std::shared_ptr<Target> target) : target_(std::move(target)) {}

   private:
    std::shared_ptr<Target> target_;
  };
  // Runs on the listener's io_context and answers through `reply`, now or later.
  using DeferredHandler = std::function<void(const Request& request, const std::string& peer, Reply reply)>;

  struct Limits {
    // Connections open at once, all and from one address (as PeerGroupText
    // groups it, with this prefix length for IPv6).
    std::size_t maxConnections = 16;
    std::size_t maxPerAddress = 4;
    int ipv6PrefixLength = 64;
    // Longest request head and body accepted; more is answered 431 / 413.
    std::size_t maxHeadBytes = 8 * 1024;
    std::size_t maxBodyBytes = 0;
    // Time from accept to the last byte of the request.
    std::chrono::milliseconds requestDeadline{2000};
    // Time a deferred answer gets to come, and then to leave.
    std::chrono::milliseconds answerDeadline{5000};

    // These limits with IPv6 addresses grouped by `length` bits.
    constexpr Limits GroupedBy(int length) const {
      Limits limits = *this;
      limits.ipv6PrefixLength = length;
      return limits;
    }
  };

  // Pause after a failed accept (for example, no file descriptors left).
  static constexpr std::chrono::milliseconds AcceptRetryDelay{100};

  // Binds and listens; throws a system error "<word>: <message>", a failed
  // bind naming `socketName` (e.g. "metrics TCP socket"), address and port.
  HttpListener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, const char* socketName,
               Limits limits, Handler handler);
  HttpListener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, const char* socketName,
               Limits limits, DeferredHandler handler);
  // On the listener's io_context's thread, or while it does not run.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // "http://HOST:PORT" with the bound port.
  std::string BaseUrl() const;
  uint16_t Port() const;
  std::size_t OpenConnections() const;

 private:
  class Connection;
  struct Shared;

  void Accept();

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptRetry_;
  // Outlives the listener for connections still held by pending operations.
  std::shared_ptr<Shared> shared_;
};

// A response with the request's version, no keep-alive, the status, the
// content type and the body, its length set.
HttpListener::Response MakeResponse(const HttpListener::Request& request, boost::beast::http::status status,
                                    const std::string& contentType, std::string body);

}  // namespace kavora::listener
