#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>

namespace kavora::admission {

// An address as it is shown, logged and matched against the blocking
// patterns: an IPv4 peer seen through an IPv6 socket in dotted IPv4 form.
std::string PeerAddressText(const boost::asio::ip::address& address);

// The address as every per-address limit counts it (the game connections,
// the UDP status answers, the HTTP listeners and the autoban): an IPv4 peer
// (also one seen through an IPv6 socket) alone, in dotted form; an IPv6 peer
// by its first `ipv6PrefixLength` bits (1 to 128, clamped), as
// "prefix/length", or the address alone for 128; a link-local IPv6 peer
// (fe80::/10) by its whole address and interface, "fe80::1%eth0".
std::string PeerGroupText(const boost::asio::ip::address& address, int ipv6PrefixLength);

}  // namespace kavora::admission
