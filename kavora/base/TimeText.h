#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavora::base {

// A time as the server writes it in texts: "YYYY-MM-DDTHH:MM:SS", from whole
// seconds since 1970 (negative ones before), in UTC or in the local zone.
// No zone is written; a caller that shows one appends it. A time whose year
// the calendar cannot hold (hundreds of millions of years away) has no text.
std::optional<std::string> UtcText(int64_t seconds);
std::optional<std::string> LocalText(int64_t seconds);

}  // namespace kavora::base
