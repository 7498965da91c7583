#pragma once

#include "network/Command.h"
#include "network/Session.h"
#include "network/WriteFlusher.h"

#include <cstdint>
#include <string>

namespace network {

// One command for many receivers: its payload (header byte, body, the 0xF0
// form when it pays) is built once and the clock read once, since the send
// windows count whole seconds; each receiver adds only its cipher layer and
// stuffing, straight into its queue. On the loop a small payload is kept by
// the loop's flusher and the receivers encode it with the rest of their batch.
class Fanout {
 public:
  explicit Fanout(const Command& command);

  void To(Session& receiver) { Send(receiver, false); }
  // Only while the receiver is below its send-rate limit.
  void ToThrottled(Session& receiver) { Send(receiver, true); }

 private:
  void Send(Session& receiver, bool throttled);

  std::string payload_;
  int64_t now_;
  // Taken from the first receiver: every receiver of one broadcast runs on one loop.
  bool kept_ = false;
  WriteFlusher* flusher_ = nullptr;
  WriteFlusher::Kept keptPayload_;
};

}  // namespace network
