#include "support/HttpGet.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace e2e {

namespace http = boost::beast::http;

std::optional<HttpReply> HttpGet(const std::string& host, uint16_t port, const std::string& target,
                                 std::chrono::milliseconds timeout) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  std::optional<HttpReply> reply;
  stream.expires_after(timeout);
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(host), port);
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, host);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  stream.async_connect(endpoint, [&](const boost::system::error_code& error) {
    if (error) return;
    http::async_write(stream, request, [&](const boost::system::error_code& error, std::size_t) {
      if (error) return;
      http::async_read(stream, buffer, response, [&](const boost::system::error_code& error, std::size_t) {
        if (error) return;
        reply = HttpReply{static_cast<int>(response.result_int()), std::string(response[http::field::content_type]),
                          response.body()};
      });
    });
  });
  io.run();
  return reply;
}

}  // namespace e2e
