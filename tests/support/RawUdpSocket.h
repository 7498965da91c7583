#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A UDP socket bound to 127.0.0.1 on a port of the system's choice, for
// sending datagrams to a local server and catching what comes back.
class RawUdpSocket {
 public:
  RawUdpSocket();
  ~RawUdpSocket();
  RawUdpSocket(const RawUdpSocket&) = delete;
  RawUdpSocket& operator=(const RawUdpSocket&) = delete;

  uint16_t Port() const { return port_; }
  void SendTo(uint16_t port, std::string_view bytes);

  struct Datagram {
    std::string bytes;
    uint16_t fromPort;
  };
  // The next datagram, or nullopt when none arrives in time.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};
