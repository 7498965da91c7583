#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Looks at `condition` every millisecond until it holds or `timeout` has
// passed; true when it held. For state no log line or reply announces.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
