#pragma once

#include <cstddef>
#include <string>

namespace kavora::crypto {

// Bytes as lower-case hex digits, two a byte in their order: how a key's
// fingerprint and a made admin token are written.
std::string HexText(const unsigned char* bytes, std::size_t size);

}  // namespace kavora::crypto
