#include <kavora/server/ServiceNotify.h>

#include <kavora/base/Clock.h>

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>

namespace kavora::server {

namespace {

// CLOCK_MONOTONIC in microseconds, which the manager matches a reload against.
uint64_t MonotonicMicroseconds() {
  // The steady clock is CLOCK_MONOTONIC.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::TimerNow().time_since_epoch()).count());
}

// A status text stays on one line.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void Ping() { sd_notify(0, "WATCHDOG=1"); }

}  // namespace

ServiceNotify::ServiceNotify(boost::asio::io_context& io) : io_(io) {
  uint64_t usec = 0;
  // The variables stay set: nothing below starts other programs.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) interval_ = std::chrono::microseconds(usec / 2);
}

void ServiceNotify::Ready(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + OneLine(status)).c_str());
  if (interval_.count() > 0 && !pings_) {
    Ping();
    pings_.emplace(io_, interval_, Ping);
  }
}

void ServiceNotify::Reloading() {
  sd_notify(0, ("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds())).c_str());
}

void ServiceNotify::Stopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace kavora::server
