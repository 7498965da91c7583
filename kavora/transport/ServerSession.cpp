/*
 * Prepares an accepted socket and arms its first read, in one pass that a failing socket call cuts
 * short by throwing. SessionRegistry::Admit joins the session only after this returns, so a failed
 * one never becomes a member.
 */
#include <kavora/transport/ServerSession.h>

#include <kavora/transport/Limits.h>
#include <kavora/admission/PeerAddress.h>
#include <kavora/base/SocketError.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace kavora::transport {

using boost::asio::ip::tcp;

void ServerSession::Start() {
  SetAlive();
  tcp::socket& socket = Socket();
  // Turns off Nagle's algorithm, so a small frame does not wait for earlier data to be
  // acknowledged.
  base::CheckedSocketCall("set_option", [&](auto& error) { socket.set_option(tcp::no_delay(true), error); });
  base::CheckedSocketCall("set_option", [&](auto& error) {
    socket.set_option(boost::asio::socket_base::receive_buffer_size(SocketReceiveBufferBytes), error);
  });
  base::CheckedSocketCall("set_option", [&](auto& error) { socket.set_option(tcp::socket::keep_alive(true), error); });
  using Idle = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Probes = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  // The kernel takes these times as an int of whole seconds, and they act only with keep_alive on.
  // A peer that vanishes silently then fails the pending read, and OnRead finishes the session.
  base::CheckedSocketCall("set_option", [&](auto& error) {
    socket.set_option(Idle(static_cast<int>(KeepAliveIdle.count())), error);
  });
  base::CheckedSocketCall("set_option", [&](auto& error) {
    socket.set_option(Interval(static_cast<int>(KeepAliveInterval.count())), error);
  });
  base::CheckedSocketCall("set_option", [&](auto& error) { socket.set_option(Probes(KeepAliveProbes), error); });
  tcp::endpoint peer;
  base::CheckedSocketCall("remote_endpoint", [&](auto& error) { peer = socket.remote_endpoint(error); });
  SetRemoteAddress(admission::PeerAddressText(peer.address()));
  // Last, because OnRead's log lines use the remote address, and the pending read holds a shared
  // pointer to the session.
  StartReading();
}

}  // namespace kavora::transport
