#include <kavora/wire/Encoding.h>

#include <array>
#include <bit>
#include <cstring>

namespace kavora::wire {

namespace {

static_assert(std::endian::native == std::endian::little);

template <class T>
std::string EncodeInteger(T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  return ReverseBytes(std::string_view(raw, sizeof(T)));
}

template <class T>
T TakeInteger(std::string_view& buf, const char* field) {
  if (buf.size() < sizeof(T)) {
    throw MalformedBody(std::string("body ends inside the ") + field);
  }
  std::string bytes = ReverseBytes(buf.substr(0, sizeof(T)));
  buf.remove_prefix(sizeof(T));
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

}  // namespace

std::string ReverseBytes(std::string_view bytes) { return std::string(bytes.rbegin(), bytes.rend()); }

std::string EncodeU8(uint32_t value) { return std::string(1, static_cast<char>(value & 0xFF)); }
std::string EncodeU16(uint32_t value) { return EncodeInteger(static_cast<uint16_t>(value)); }
std::string EncodeU32(uint32_t value) { return EncodeInteger(value); }

std::string EncodeString(std::string_view text) {
  std::string out = EncodeU32(static_cast<uint32_t>(text.size()));
  out.append(text);
  return out;
}

uint8_t TakeU8(std::string_view& buf, const char* field) { return TakeInteger<uint8_t>(buf, field); }
uint16_t TakeU16(std::string_view& buf, const char* field) { return TakeInteger<uint16_t>(buf, field); }
uint32_t TakeU32(std::string_view& buf, const char* field) { return TakeInteger<uint32_t>(buf, field); }

std::string TakeString(std::string_view& buf, const char* field) {
  std::string_view rest = buf;
  uint32_t count = TakeInteger<uint32_t>(rest, field);
  if (rest.size() < count) {
    throw MalformedBody(std::string("body ends inside the ") + field);
  }
  std::string text(rest.substr(0, count));
  rest.remove_prefix(count);
  buf = rest;
  return text;
}

namespace detail {
namespace {
const char* Name(std::size_t index, int width) {
  // Names for the first eight positions of each width; Decode forms are short.
  static const std::array<std::array<const char*, 8>, 4> names = {{
      {"field 1 (8-bit)", "field 2 (8-bit)", "field 3 (8-bit)", "field 4 (8-bit)", "field 5 (8-bit)",
       "field 6 (8-bit)", "field 7 (8-bit)", "field 8 (8-bit)"},
      {"field 1 (16-bit)", "field 2 (16-bit)", "field 3 (16-bit)", "field 4 (16-bit)", "field 5 (16-bit)",
       "field 6 (16-bit)", "field 7 (16-bit)", "field 8 (16-bit)"},
      {"field 1 (32-bit)", "field 2 (32-bit)", "field 3 (32-bit)", "field 4 (32-bit)", "field 5 (32-bit)",
       "field 6 (32-bit)", "field 7 (32-bit)", "field 8 (32-bit)"},
      {"field 1 (string)", "field 2 (string)", "field 3 (string)", "field 4 (string)", "field 5 (string)",
       "field 6 (string)", "field 7 (string)", "field 8 (string)"},
  }};
  std::size_t i = index == 0 || index > 8 ? 7 : index - 1;
  return names[static_cast<std::size_t>(width)][i];
}
}  // namespace
const char* FieldName(std::size_t index, const uint8_t&) { return Name(index, 0); }
const char* FieldName(std::size_t index, const uint16_t&) { return Name(index, 1); }
const char* FieldName(std::size_t index, const uint32_t&) { return Name(index, 2); }
const char* FieldName(std::size_t index, const int32_t&) { return Name(index, 2); }
const char* FieldName(std::size_t index, const std::string&) { return Name(index, 3); }
}  // namespace detail

}  // namespace kavora::wire
