#pragma once

#include <chrono>
#include <cstddef>

namespace kavora::listener {

// Pauses of the acceptor after an accept (or session set-up) failure: the
// first, doubled on each failure in a row up to the last.
inline constexpr std::chrono::milliseconds FirstAcceptPause{100};
// With port 0, system picks of a TCP port tried until its UDP twin is free too.
inline constexpr int MaxPortPicks = 8;
inline constexpr std::chrono::milliseconds LongestAcceptPause{2000};

// Connections already waiting in the listen queue that one accept completion
// takes at once; the rest wait for the next loop turn.
inline constexpr int MaxAcceptsPerTurn = 64;

// Size of the one datagram receive buffer.
inline constexpr std::size_t DatagramBufferBytes = 2048;

}  // namespace kavora::listener
