#pragma once

#include <kavora/base/Config.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavora::base {

// One row per key of config.json: the key, the Config member it fills, the
// range a value must lie in, the default, whether a reload applies it to the
// running server or only the next start does, and the line that documents it.
// The rows are in reading order, which is the order of every listing (the
// report's values, --check-config, the README's table). Reading, defaults,
// reload and kavora-admin all go by this table; a new setting is one member
// in Config and one row here.
struct Setting {
  // The member's type is the setting's: a whole number (uint16_t for ports,
  // int32_t otherwise), a switch, a text or a list of texts.
  using Member = std::variant<uint16_t Config::*, int32_t Config::*, bool Config::*, std::string Config::*,
                              std::vector<std::string> Config::*>;

  enum class Reload {
    Live,     // later connections, commands, logins and status replies take the new value
    Restart,  // the sockets or the start use it: a reload reports it for the next start
  };

  std::string_view key{};
  Member member{};
  // Whole numbers: the range, both ends included.
  int64_t least = 0;
  int64_t most = 0;
  // Texts: the longest value in bytes.
  std::size_t longest = std::numeric_limits<std::size_t>::max();
  // Texts: only a numeric IPv4 or IPv6 address (host names are not looked up).
  bool address = false;
  // The default of a whole number or switch (0 or 1), and of a text; a list
  // is empty by default.
  int64_t number = 0;
  std::string_view text{};
  Reload reload = Reload::Restart;
  // The README's line for the key.
  std::string_view doc{};

  // Sets the member of `config` to the default.
  void Reset(Config& config) const;
  // The default as the documentation writes it: 39390, true, "KVR Server", [].
  std::string DefaultText() const;
};

// Every setting, in reading order.
std::span<const Setting> SettingsTable();
// The row of `key`; nullptr for a key the server does not read.
const Setting* FindSetting(std::string_view key);

}  // namespace kavora::base
