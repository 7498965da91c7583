#pragma once

#include <kavora/wire/UserKeys.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kavora::client {

// Builds the body of ProfileUpdate: fields of a 16-bit key and a string value.
// The server applies them in order and ignores values outside their limits.
class ProfileRecord {
 public:
  static constexpr uint16_t KeyName = wire::KeyName;  // 1..32 bytes
  static constexpr uint16_t KeyTrip = wire::KeyTrip;  // a 1..64 byte secret; the server keeps only its digest
  static constexpr uint16_t KeyText = wire::KeyText;  // 1..64 bytes

  ProfileRecord& Name(std::string_view name) { return Field(KeyName, name); }
  ProfileRecord& Trip(std::string_view secret) { return Field(KeyTrip, secret); }
  ProfileRecord& Text(std::string_view text) { return Field(KeyText, text); }
  ProfileRecord& Field(uint16_t key, std::string_view value);
  // A key with no value after it; the server skips keys it does not know.
  ProfileRecord& BareKey(uint16_t key);

  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace kavora::client
