#pragma once

#include <kavora/wire/Bodies.h>

#include <string_view>

namespace kavora::client {

// The body of UserChanges (key 2 online, 163 name, 164 trip digest, 165 text,
// 240 address, 241 UDP port). A key this reader does not know makes it throw
// ClientError.
struct ChangeRecord : wire::UserChanges {
  static ChangeRecord Parse(std::string_view body);
};

}  // namespace kavora::client
