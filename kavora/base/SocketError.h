#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <string>

namespace kavora::base {

// A failed socket operation. what() is exactly "<word>: <system message>",
// or "<word>: <system message> (<place>)" when the socket is named; the
// library's own system_error text carries a category and location suffix
// that must not reach the log.
class SocketError : public boost::system::system_error {
 public:
  SocketError(const std::string& word, const boost::system::error_code& error, const std::string& place = {});

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void ThrowSocketError(const std::string& word, const boost::system::error_code& error,
                                   const std::string& place = {});

// The socket and where it was to listen, for a failed bind:
// "game TCP socket 0.0.0.0:39390", IPv6 addresses in brackets.
std::string SocketPlace(const char* socket, const boost::asio::ip::address& address, unsigned short port);

// A socket call in its error-code form, so that the thrown text is exactly
// "<word>: <message>" (with " (<place>)" when given) without the library's
// code and location suffix.
template <class Call>
void CheckedSocketCall(const std::string& word, Call&& call, const std::string& place = {}) {
  boost::system::error_code error;
  call(error);
  if (error) ThrowSocketError(word, error, place);
}

}  // namespace kavora::base
