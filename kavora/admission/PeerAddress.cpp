/*
 * Turns a peer's address into the text for that peer or for its group, unwrapping IPv4-mapped
 * addresses so that both forms of an IPv4 peer give the same text.
 */
#include <kavora/admission/PeerAddress.h>

#include <algorithm>

namespace kavora::admission {

std::string PeerAddressText(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::string PeerGroupText(const boost::asio::ip::address& address, int ipv6PrefixLength) {
  if (!address.is_v6() || address.to_v6().is_v4_mapped()) return PeerAddressText(address);
  const int length = std::clamp(ipv6PrefixLength, 1, 128);
  boost::asio::ip::address_v6 v6 = address.to_v6();
  // Every link shares fe80::/64: a link-local peer is its interface and its
  // whole address.
  if (length == 128 || v6.is_link_local()) return v6.to_string();
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Clears the bits after the prefix, counted from each byte's highest bit: for length 60 it
  // starts in byte 7 with mask 0xF7, clears that byte's low four bits, then bytes 8 to 15.
  for (int bit = length; bit < 128; ++bit) {
    bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  }
  return boost::asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(length);
}

}  // namespace kavora::admission
