#pragma once

#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/StatusLine.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavora::client {

using wire::ServerStatus;

// A server to ask: host name or address, and the port of its UDP socket.
struct StatusTarget {
  std::string host;
  uint16_t port = 0;
};

// The outcome of asking one server.
struct StatusResult {
  enum class Outcome {
    Answered,    // status holds the parsed line
    NoAnswer,    // nothing came back before the last wait ran out
    Refused,     // the host reported the port closed
    Malformed,   // something came back from the server that is not a status line
    Unresolved,  // the host name did not resolve
  };

  std::string target;   // as given, HOST:PORT
  std::string address;  // the resolved endpoint, empty when unresolved
  Outcome outcome = Outcome::NoAnswer;
  std::optional<wire::ServerStatus> status;
  std::string reply;       // the raw bytes, kept for malformed answers
  double roundTripMs = 0;  // from the latest query sent to the first reply
  std::string error;       // resolver or socket text, where there was one

  bool Answered() const { return outcome == Outcome::Answered; }
};

// Sends the one-byte UDP status query to many servers at once and collects
// their status lines. Each server gets its own connected socket, so only
// datagrams from the queried address and port are taken as its answer, and a
// closed port is noticed at once instead of waiting for the timeout.
class StatusQuery {
 public:
  static constexpr uint8_t QueryByte = wire::number::StatusRequest;
  static constexpr uint16_t DefaultPort = 39390;
  // Enough for any UDP datagram; the server does not limit name or stage.
  static constexpr std::size_t ReplyLimit = 65536;

  // `timeout` is the wait for each attempt; servers that have not answered
  // when it runs out are asked again, `retries` times.
  explicit StatusQuery(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000),
                       int retries = 1);

  // One result per target, in the order given.
  std::vector<StatusResult> Run(const std::vector<StatusTarget>& targets) const;

  // HOST, HOST:PORT, [V6ADDR] or [V6ADDR]:PORT; nullopt when malformed (empty
  // host, port not in 1..65535, stray brackets or colons).
  static std::optional<StatusTarget> ParseTarget(std::string_view text,
                                                 uint16_t defaultPort = DefaultPort);

 private:
  std::chrono::milliseconds timeout_;
  int retries_;
};

}  // namespace kavora::client
