#pragma once

#include <cstdint>

namespace kavora::wire {

// The protocol's command numbers; only the low byte travels.
namespace number {
inline constexpr int32_t Logout = 1;
inline constexpr int32_t StageRequest = 2;
inline constexpr int32_t CipherOn = 3;
inline constexpr int32_t Register = 4;
inline constexpr int32_t LoginAccepted = 5;
inline constexpr int32_t UserState = 6;
inline constexpr int32_t StateUpdate = 7;
inline constexpr int32_t Login = 8;
inline constexpr int32_t NoAccount = 9;
inline constexpr int32_t Welcome = 10;
inline constexpr int32_t UserChanges = 11;
inline constexpr int32_t UserChangesRequest = 12;
inline constexpr int32_t UserRevision = 13;
inline constexpr int32_t ServerFull = 15;
inline constexpr int32_t LoginRefused = 16;
inline constexpr int32_t ProfileUpdate = 17;
inline constexpr int32_t Stage = 18;
inline constexpr int32_t ProfileFieldUpdate = 19;
inline constexpr int32_t JsonMessage = 20;
inline constexpr int32_t JsonRelay = 21;
inline constexpr int32_t StatusRequest = 224;
}  // namespace number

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
