#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavora::wire {

// UTF-8 as the texts both ends exchange (names, profile texts, JSON) are
// read: a text from the network may hold any bytes, and what shows it or
// passes it on in a format that must be UTF-8 uses this one rule.

// The length of the valid, shortest-form UTF-8 sequence at the front of
// `text` (1 to 4), its code point in `cp`; 0 when the first byte starts none
// (a stray continuation byte, an overlong form, a surrogate, beyond
// U+10FFFF, or a sequence cut short). `text` must not be empty.
std::size_t DecodeUtf8(std::string_view text, char32_t& cp);

bool IsValidUtf8(std::string_view text);

// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace kavora::wire
