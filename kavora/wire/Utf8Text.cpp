/*
 * Decodes UTF-8 one sequence at a time; the validity check and the repairing copy both walk a text
 * through the same decoder, so they agree on what is valid.
 */
#include <kavora/wire/Utf8Text.h>

#include <cstdint>

namespace kavora::wire {

std::size_t DecodeUtf8(std::string_view text, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(0);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length: C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool IsValidUtf8(std::string_view text) {
  char32_t cp = 0;
  while (!text.empty()) {
    const std::size_t len = DecodeUtf8(text, cp);
    if (len == 0) return false;
    text.remove_prefix(len);
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp = 0;
  while (!text.empty()) {
    const std::size_t len = DecodeUtf8(text, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text right after a bad byte survives: E2 41 becomes
      // U+FFFD and then A.
      text.remove_prefix(1);
      continue;
    }
    out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace kavora::wire
