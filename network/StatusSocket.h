#pragma once

#include "network/Limits.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace network {

// The UDP socket on the server's port: answers the status query with the
// current status line and sends the login's test datagrams.
class StatusSocket {
 public:
  using StatusText = std::function<std::string()>;

  // Opens and binds; throws a system error "<word>: <message>".
  StatusSocket(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& endpoint, StatusText status);
  ~StatusSocket();
  StatusSocket(const StatusSocket&) = delete;
  StatusSocket& operator=(const StatusSocket&) = delete;

  void StartReceiving();
  void Close();

  // Safe from any thread.
  void SendDatagram(std::string bytes, const boost::asio::ip::udp::endpoint& endpoint);
  // Numeric address only; throws "resolve: <message>".
  void SendTestPackets(const std::string& address, uint16_t port);

 private:
  void OnDatagram(const boost::system::error_code& error, std::size_t bytes);
  void HandleDatagram(const std::string& datagram, const boost::asio::ip::udp::endpoint& sender);

  boost::asio::io_context& io_;
  boost::asio::ip::udp::socket socket_;
  bool v6_ = false;
  StatusText status_;
  boost::asio::ip::udp::endpoint sender_;
  std::array<char, DatagramBufferBytes> buffer_{};
};

}  // namespace network
