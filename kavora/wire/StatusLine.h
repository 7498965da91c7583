#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavora::wire {

// What a server reports in its status line.
struct ServerStatus {
  std::string name;
  std::string version;
  int64_t connections = 0;
  int64_t capacity = 0;
  std::string stage;
};

// The answer to the UDP status query, of the fixed shape
//   {"nam":"NAME","ver":"VERSION","cnt":N,"cap":N,"stg":"STAGE"}
// with name and stage inserted unescaped, so they may hold quotes or any
// other byte.
class StatusLine {
 public:
  static std::string Format(const ServerStatus& status);
  // The fixed middle part between name and stage is located instead of
  // parsing JSON. nullopt when the line does not have that shape.
  static std::optional<ServerStatus> Parse(std::string_view line);
};

}  // namespace kavora::wire
