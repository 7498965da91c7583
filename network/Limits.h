#pragma once

#include <cstddef>

namespace network {

// Bytes a peer may send without a frame delimiter before it is disconnected.
inline constexpr std::size_t MaxReadBufferBytes = 1 << 20;  // 1 MiB

// Encoded frames queued and not yet written to a peer before the session is
// ended (a client that stopped reading).
inline constexpr std::size_t MaxQueuedWriteBytes = 16 << 20;  // 16 MiB

// Size of the socket's receive buffer set when a session starts.
inline constexpr int SocketReceiveBufferBytes = 1048576;

// Size of the one datagram receive buffer.
inline constexpr std::size_t DatagramBufferBytes = 2048;

}  // namespace network
