/*
 * Binds a UDP socket to loopback and exchanges single datagrams with local ports. The constructor
 * learns the port the system chose, so a test can tell a server where to send, and Receive reports
 * the sender's port with the bytes.
 */
#include "support/RawUdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// Larger than any datagram a test sends or expects.
constexpr std::size_t MaxDatagramBytes = 65536;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

RawUdpSocket::RawUdpSocket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  // Binding to port 0 makes the system choose; getsockname then writes the chosen port into
  // address, still in network byte order.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string text = std::string("bind: ") + std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error(text);
  }
  port_ = ntohs(address.sin_port);
}

RawUdpSocket::~RawUdpSocket() { ::close(fd_); }

void RawUdpSocket::SendTo(uint16_t port, std::string_view bytes) {
  const sockaddr_in target = Loopback(port);
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
    throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
  }
}

std::optional<RawUdpSocket::Datagram> RawUdpSocket::Receive(std::chrono::milliseconds timeout) {
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // recvfrom cuts off what does not fit, so the buffer starts at full size and is shrunk to the
  // received length.
  std::string buffer(MaxDatagramBytes, '\0');
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
  // Zero is a valid result here: an empty datagram is returned with empty bytes, not as nullopt.
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return Datagram{std::move(buffer), ntohs(from.sin_port)};
}
