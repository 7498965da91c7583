#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace e2e {

struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string body;
  // The framing headers, empty when absent.
  std::string frameOptions;
  std::string securityPolicy;
};

// One HTTP/1.1 GET over loopback; nullopt when the connection or the
// exchange fails or takes longer than `timeout`.
std::optional<HttpReply> HttpGet(const std::string& host, uint16_t port, const std::string& target,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// One HTTP/1.1 request with a bearer token (none when empty), a body and a
// Host header; nullopt as for HttpGet.
std::optional<HttpReply> HttpCall(uint16_t port, const std::string& method, const std::string& target,
                                  const std::string& token, const std::string& body = {},
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                                  const std::string& host = "127.0.0.1");

}  // namespace e2e
