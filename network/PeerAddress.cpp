/*
 * Unwraps v4-mapped IPv6 addresses to dotted form, so one IPv4 pattern matches on either socket
 * family.
 */
#include "network/PeerAddress.h"

namespace network {

std::string PeerAddressText(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace network
