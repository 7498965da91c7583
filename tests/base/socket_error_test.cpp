/*
 * Checks that a SocketError keeps its code and puts the given word before the system's message,
 * and that ThrowSocketError's exception can be caught as boost::system::system_error.
 */
#include <kavora/base/SocketError.h>

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

using namespace kavora::base;

namespace kavora::base {
namespace {

TEST(SocketError, TextIsWordColonMessage) {
  const SocketError error("close", boost::asio::error::bad_descriptor);
  EXPECT_STREQ(error.what(), "close: Bad file descriptor");
  EXPECT_EQ(error.code(), boost::asio::error::bad_descriptor);
  EXPECT_THROW(ThrowSocketError("listen", boost::asio::error::address_in_use), boost::system::system_error);
}

}  // namespace
}  // namespace kavora::base
