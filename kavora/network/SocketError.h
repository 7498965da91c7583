#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <string>

namespace kavora::network {

// A failed socket operation. what() is exactly "<word>: <system message>";
// the library's own system_error text carries a category and location suffix
// that must not reach the log.
class SocketError : public boost::system::system_error {
 public:
  SocketError(const std::string& word, const boost::system::error_code& error);

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void ThrowSocketError(const std::string& word, const boost::system::error_code& error);

// The word of a failed bind, naming the socket and where it was to listen:
// "bind of the game TCP socket to 0.0.0.0:39390", IPv6 addresses in brackets.
std::string BindWord(const char* socket, const boost::asio::ip::address& address, unsigned short port);

// A socket call in its error-code form, so that the thrown text is exactly
// "<word>: <message>" without the library's code and location suffix.
template <class Call>
void CheckedSocketCall(const std::string& word, Call&& call) {
  boost::system::error_code error;
  call(error);
  if (error) ThrowSocketError(word, error);
}

}  // namespace kavora::network
