#pragma once

// The command numbers, wire::number::X, which come from the protocol table,
// and the values the bodies share: user ids, revisions, the client version.

#include <kavora/wire/Protocol.h>

#include <cstdint>

namespace kavora::wire {

// A user's id, as the wire carries it (32 bits, never negative); 0 is no
// user, never an id the store hands out.
using UserId = uint32_t;
inline constexpr UserId NoUser = 0;
// A user's revision: every bumping change of its data raises it by one.
using Revision = uint32_t;

// The one client version the server speaks with.
inline constexpr uint32_t SupportedClientVersion = 2;

// LoginRefused reasons.
inline constexpr uint32_t RefusedUnsupportedVersion = 1;

}  // namespace kavora::wire
