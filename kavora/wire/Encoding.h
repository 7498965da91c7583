#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavora::wire {

// A body that ends inside a field. The text names the field that was cut short.
class MalformedBody : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Big-endian integers and length-prefixed strings, as every command body and
// every stored account value uses them.
std::string ReverseBytes(std::string_view bytes);
std::string EncodeU8(uint32_t value);
std::string EncodeU16(uint32_t value);
std::string EncodeU32(uint32_t value);
std::string EncodeString(std::string_view text);

inline std::string EncodeField(uint8_t v) { return EncodeU8(v); }
inline std::string EncodeField(uint16_t v) { return EncodeU16(v); }
inline std::string EncodeField(uint32_t v) { return EncodeU32(v); }
inline std::string EncodeField(int32_t v) { return EncodeU32(static_cast<uint32_t>(v)); }
inline std::string EncodeField(std::string_view v) { return EncodeString(v); }
inline std::string EncodeField(const std::string& v) { return EncodeString(v); }
inline std::string EncodeField(const char* v) { return EncodeString(v); }

// The encodings of the arguments, concatenated in order. The argument's type
// picks its width: uint8_t, uint16_t, uint32_t/int32_t, or a string.
template <class... Fields>
std::string Encode(const Fields&... fields) {
  std::string out;
  ((out += EncodeField(fields)), ...);
  return out;
}

// Readers remove one field from the front of the buffer. A buffer too short
// for the field throws MalformedBody naming `field`.
uint8_t TakeU8(std::string_view& buf, const char* field = "8-bit value");
uint16_t TakeU16(std::string_view& buf, const char* field = "16-bit value");
uint32_t TakeU32(std::string_view& buf, const char* field = "32-bit value");
std::string TakeString(std::string_view& buf, const char* field = "string");

inline void TakeField(std::string_view& buf, uint8_t& out, const char* f) { out = TakeU8(buf, f); }
inline void TakeField(std::string_view& buf, uint16_t& out, const char* f) { out = TakeU16(buf, f); }
inline void TakeField(std::string_view& buf, uint32_t& out, const char* f) { out = TakeU32(buf, f); }
inline void TakeField(std::string_view& buf, int32_t& out, const char* f) {
  out = static_cast<int32_t>(TakeU32(buf, f));
}
inline void TakeField(std::string_view& buf, std::string& out, const char* f) { out = TakeString(buf, f); }

namespace detail {
const char* FieldName(std::size_t index, const uint8_t&);
const char* FieldName(std::size_t index, const uint16_t&);
const char* FieldName(std::size_t index, const uint32_t&);
const char* FieldName(std::size_t index, const int32_t&);
const char* FieldName(std::size_t index, const std::string&);
}  // namespace detail

// Reads the fields in order from the front of the body (which is not changed)
// and returns the number of bytes consumed. Throws MalformedBody naming the
// field (its position and width) when the body ends inside it.
template <class... Outs>
std::size_t Decode(std::string_view body, Outs&... outs) {
  std::string_view rest = body;
  std::size_t index = 0;
  ((TakeField(rest, outs, detail::FieldName(++index, outs))), ...);
  return body.size() - rest.size();
}

}  // namespace kavora::wire
