#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>

namespace network {

// An address as it is shown, logged and matched against the blocking
// patterns: an IPv4 peer seen through an IPv6 socket in dotted IPv4 form.
std::string PeerAddressText(const boost::asio::ip::address& address);

}  // namespace network
