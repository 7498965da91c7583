#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvclient {

// The body of UserChanges: a user, its current revision and the entries that
// changed after the revision asked about. The record carries no type tags, so
// a key this reader does not know makes it throw ClientError.
struct ChangeRecord {
  static ChangeRecord Parse(std::string_view body);

  uint32_t userId = 0;
  uint32_t revision = 0;
  std::optional<uint8_t> online;      // key 2
  std::optional<std::string> name;    // key 163
  std::optional<std::string> trip;    // key 164, the digest of the secret
  std::optional<std::string> text;    // key 165
  std::optional<std::string> address; // key 240
  std::optional<uint16_t> udpPort;    // key 241
};

}  // namespace kvclient
