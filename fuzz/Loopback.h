#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>

// Connects the socket to the port on the IPv4 loopback. libFuzzer's timer
// signal may interrupt a blocking connect; that is tried again, any other
// failure throws.
inline void ConnectLoopback(boost::asio::ip::tcp::socket& socket, uint16_t port) {
  const boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::address_v4::loopback(), port};
  for (;;) {
    boost::system::error_code error;
    socket.connect(endpoint, error);
    if (error != boost::asio::error::interrupted) {
      if (error) throw boost::system::system_error(error, "connect");
      return;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}
