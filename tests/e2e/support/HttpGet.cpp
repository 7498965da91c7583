/*
 * Sends one HTTP request and collects the reply within a time limit, for tests that talk to a
 * server's HTTP port. Both functions chain connect, write and read as asynchronous steps on a
 * local io_context and run it until nothing is left to do. A failed step starts no further one,
 * except that HttpCall still reads after a failed write. The reply is filled in only by a
 * completed read, so any other ending returns nullopt.
 */
#include "support/HttpGet.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace e2e {

namespace http = boost::beast::http;

// The host must be a numeric address: make_address resolves no names and throws on one.
std::optional<HttpReply> HttpGet(const std::string& host, uint16_t port, const std::string& target,
                                 std::chrono::milliseconds timeout) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  std::optional<HttpReply> reply;
  // One deadline covers connect, write and read together, as it is not renewed between them. Beast
  // applies it only to asynchronous operations, which is why a one-shot request is written with
  // callbacks.
  stream.expires_after(timeout);
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(host), port);
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, host);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // The callbacks hold references to the locals of this function, which is sound because io.run()
  // returns only after the last of them has finished.
  stream.async_connect(endpoint, [&](const boost::system::error_code& error) {
    if (error) return;
    http::async_write(stream, request, [&](const boost::system::error_code& error, std::size_t) {
      if (error) return;
      http::async_read(stream, buffer, response, [&](const boost::system::error_code& error, std::size_t) {
        if (error) return;
        // A header that is absent reads as an empty string.
        reply = HttpReply{static_cast<int>(response.result_int()), std::string(response[http::field::content_type]),
                          response.body(), std::string(response["X-Frame-Options"]),
                          std::string(response["Content-Security-Policy"])};
      });
    });
  });
  io.run();
  return reply;
}

std::optional<HttpReply> HttpCall(uint16_t port, const std::string& method, const std::string& target,
                                  const std::string& token, const std::string& body,
                                  std::chrono::milliseconds timeout, const std::string& host) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  std::optional<HttpReply> reply;
  stream.expires_after(timeout);
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, host);
  if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = body;
  // Sets Content-Length from the body, so it must come after the body is assigned.
  request.prepare_payload();
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Reading through a parser allows a limit of its own, here 64 MiB (67108864 bytes); a larger
  // body ends the read with an error and so gives nullopt.
  parser.body_limit(64 * 1024 * 1024);
  stream.async_connect(endpoint, [&](const boost::system::error_code& error) {
    if (error) return;
    http::async_write(stream, request, [&](const boost::system::error_code& error, std::size_t) {
      // A request the server refuses early may see its write cut; the answer still counts.
      (void)error;
      http::async_read(stream, buffer, parser, [&](const boost::system::error_code& error, std::size_t) {
        if (error) return;
        const auto& response = parser.get();
        reply = HttpReply{static_cast<int>(response.result_int()), std::string(response[http::field::content_type]),
                          response.body(), std::string(response["X-Frame-Options"]),
                          std::string(response["Content-Security-Policy"])};
      });
    });
  });
  io.run();
  return reply;
}

}  // namespace e2e
