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
};

// One HTTP/1.1 GET over loopback; nullopt when the connection or the
// exchange fails or takes longer than `timeout`.
std::optional<HttpReply> HttpGet(const std::string& host, uint16_t port, const std::string& target,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace e2e
