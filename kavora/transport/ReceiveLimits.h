#pragma once

#include <cstdint>

namespace kavora::transport {

// Receive rates in bytes a second, averaged over the session's window. The
// server owns one and updates it when its settings change; every session
// reads the current values.
struct ReceiveLimits {
  // Above this a command is dropped.
  int32_t dropAbove;
  // Above this the connection is closed.
  int32_t closeAbove;
  // The burst of each connection's log budget (LineBudget::BurstFor).
  int32_t logBurstLines = 120;
};

}  // namespace kavora::transport
