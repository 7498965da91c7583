#pragma once

#include <cstddef>
#include <cstdint>

namespace kavora::wire {

// The keys under which a user's values are stored, and their limits.
inline constexpr int32_t KeyRevision = 0;     // 32-bit, the user's revision
inline constexpr int32_t KeyPublicKey = 1;    // string
inline constexpr int32_t KeyOnline = 2;       // byte: 1 online, 0 offline
inline constexpr int32_t KeyName = 163;       // string, 1..32 bytes
inline constexpr int32_t KeyTrip = 164;       // string, the digest text of a 1..64 byte secret
inline constexpr int32_t KeyText = 165;       // string, 1..64 bytes
inline constexpr int32_t KeyAddress = 240;    // string
inline constexpr int32_t KeyUdpPort = 241;    // 16-bit

inline constexpr std::size_t MaxNameBytes = 32;
inline constexpr std::size_t MaxTripSecretBytes = 64;
inline constexpr std::size_t MaxTextBytes = 64;

}  // namespace kavora::wire
