#pragma once

#include "network/Command.h"
#include "network/Session.h"

#include <cstdint>
#include <string>

namespace network {

// One command for many receivers: its payload (header byte, body, the 0xF0
// form when it pays) is built once and the clock read once, since the send
// windows count whole seconds; each receiver adds only its cipher layer and
// stuffing, straight into its queue.
class Fanout {
 public:
  explicit Fanout(const Command& command);

  void To(Session& receiver) const { receiver.SendPayload(payload_, now_); }
  // Only to a receiver still below its send-rate limit.
  void ToThrottled(Session& receiver) const {
    if (receiver.GetSendRate(now_) < static_cast<double>(receiver.GetSendRateLimit())) To(receiver);
  }

 private:
  std::string payload_;
  int64_t now_;
};

}  // namespace network
