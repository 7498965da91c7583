#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kavora::transport {

// Bytes a peer may send without a frame delimiter before it is disconnected.
inline constexpr std::size_t MaxReadBufferBytes = 1 << 20;  // 1 MiB

// Encoded frames queued and not yet written to a peer before the session is
// ended (a client that stopped reading).
inline constexpr std::size_t MaxQueuedWriteBytes = 16 << 20;  // 16 MiB

// Encoded frames queued on all connections together; beyond it the connection
// with the longest queue is ended first.
inline constexpr std::size_t MaxTotalQueuedWriteBytes = std::size_t{256} << 20;  // 256 MiB

// Bytes per second, over the send window, of what the server queued for one
// receiver, at which its relayed state records are dropped (throttled).
inline constexpr int32_t SendRateLimit = 999999;

// A write that moves no byte for this long ends the connection.
inline constexpr std::chrono::seconds WriteStallTimeout{30};

// A write in flight that moves no byte for this long, like one the socket
// took only in part, marks a receiver whose socket takes nothing: its queue
// no longer counts towards the read pause until written out.
inline constexpr std::chrono::seconds WriteLagTimeout{1};

// The longest the read pause lasts (see WriteBudget).
inline constexpr std::chrono::seconds MaxReadPause{2};

// Relayed state records queued for one receiver above which it lags: from
// then on a newer state record of a sender replaces the one held back for
// it, until the queue holds at most StateReleaseRecords of them again.
inline constexpr std::size_t StateLagRecords = 2048;
inline constexpr std::size_t StateReleaseRecords = 1024;

// TCP keep-alive on game connections: a peer that vanished without a FIN
// (its host gone, its network cut) is found by the kernel, without the
// client sending anything: the first probe after KeepAliveIdle of silence,
// then KeepAliveProbes probes KeepAliveInterval apart; closed after about
// two minutes.
inline constexpr std::chrono::seconds KeepAliveIdle{60};
inline constexpr std::chrono::seconds KeepAliveInterval{10};
inline constexpr int KeepAliveProbes = 6;

// Size of the socket's receive buffer set when a session starts.
inline constexpr int SocketReceiveBufferBytes = 1048576;

}  // namespace kavora::transport
