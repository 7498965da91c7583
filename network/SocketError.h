#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <string>

namespace network {

// A failed socket operation. what() is exactly "<word>: <system message>";
// the library's own system_error text carries a category and location suffix
// that must not reach the log.
class SocketError : public boost::system::system_error {
 public:
  SocketError(const char* word, const boost::system::error_code& error);

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void ThrowSocketError(const char* word, const boost::system::error_code& error);

// A socket call in its error-code form, so that the thrown text is exactly
// "<word>: <message>" without the library's code and location suffix.
template <class Call>
void CheckedSocketCall(const char* word, Call&& call) {
  boost::system::error_code error;
  call(error);
  if (error) ThrowSocketError(word, error);
}

}  // namespace network
