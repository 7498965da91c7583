/*
 * Readies a connection for its first read: socket options first, then the peer's address as text,
 * and reading last.
 */
#include <kavora/network/ServerSession.h>

#include <kavora/network/Limits.h>
#include <kavora/network/PeerAddress.h>
#include <kavora/network/SocketError.h>

namespace kavora::network {

using boost::asio::ip::tcp;

void ServerSession::Start() {
  SetAlive();
  tcp::socket& socket = Socket();
  CheckedSocketCall("set_option", [&](auto& error) { socket.set_option(tcp::no_delay(true), error); });
  CheckedSocketCall("set_option", [&](auto& error) {
    socket.set_option(boost::asio::socket_base::receive_buffer_size(SocketReceiveBufferBytes), error);
  });
  tcp::endpoint peer;
  // A failed call throws out of Start, so a peer that is already gone ends it before any read
  // begins.
  CheckedSocketCall("remote_endpoint", [&](auto& error) { peer = socket.remote_endpoint(error); });
  SetRemoteAddress(PeerAddressText(peer.address()));
  StartReading();
}

}  // namespace kavora::network
