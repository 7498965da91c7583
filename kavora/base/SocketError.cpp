#include <kavora/base/SocketError.h>

namespace kavora::base {

SocketError::SocketError(const std::string& word, const boost::system::error_code& error, const std::string& place)
    : boost::system::system_error(error), text_(std::string(word) + ": " + error.message()) {
  if (!place.empty()) text_ += " (" + place + ")";
}

void ThrowSocketError(const std::string& word, const boost::system::error_code& error, const std::string& place) {
  throw SocketError(word, error, place);
}

std::string SocketPlace(const char* socket, const boost::asio::ip::address& address, unsigned short port) {
  // Appended piece by piece: a literal added before a temporary string sets
  // off a false overlap warning in GCC 12's optimiser.
  std::string word = socket;
  word += ' ';
  if (address.is_v6()) word += '[';
  word += address.to_string();
  if (address.is_v6()) word += ']';
  word += ':';
  word += std::to_string(port);
  return word;
}

}  // namespace kavora::base
