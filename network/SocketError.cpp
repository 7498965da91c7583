#include "network/SocketError.h"

namespace network {

SocketError::SocketError(const std::string& word, const boost::system::error_code& error)
    : boost::system::system_error(error), text_(std::string(word) + ": " + error.message()) {}

void ThrowSocketError(const std::string& word, const boost::system::error_code& error) {
  throw SocketError(word, error);
}

std::string BindWord(const char* socket, const boost::asio::ip::address& address, unsigned short port) {
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string("bind of the ") + socket + " to " + host + ":" + std::to_string(port);
}

}  // namespace network
