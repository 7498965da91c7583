#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The length-prefixed field of the records the stateful targets read: a
// 16-bit big-endian length (what is left when fewer than two bytes are) and
// that many bytes, cut to what the input still holds. Takes it off `rest`.
inline std::string_view TakeLengthPrefixed(std::string_view& rest) {
  std::size_t length = 0;
  if (rest.size() >= 2) {
    length = (static_cast<std::size_t>(static_cast<uint8_t>(rest[0])) << 8) | static_cast<uint8_t>(rest[1]);
    rest.remove_prefix(2);
  }
  if (length > rest.size()) length = rest.size();
  const std::string_view bytes = rest.substr(0, length);
  rest.remove_prefix(length);
  return bytes;
}
