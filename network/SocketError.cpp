#include "network/SocketError.h"

namespace network {

SocketError::SocketError(const char* word, const boost::system::error_code& error)
    : boost::system::system_error(error), text_(std::string(word) + ": " + error.message()) {}

void ThrowSocketError(const char* word, const boost::system::error_code& error) {
  throw SocketError(word, error);
}

}  // namespace network
