/*
 * Spells bytes as hex through a sixteen-entry digit table.
 */
#include <kavora/crypto/HexText.h>

namespace kavora::crypto {

std::string HexText(const unsigned char* bytes, std::size_t size) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xA7 gives a, then 7.
    text += Digits[bytes[i] >> 4];
    text += Digits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace kavora::crypto
