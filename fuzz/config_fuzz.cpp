// The configuration text: any bytes give a record (defaults for whatever is
// missing or unusable) and never an exception; reading is deterministic.
#include "FuzzCheck.h"

#include <kavora/base/Config.h>
#include <kavora/base/SettingsTable.h>

#include <cstdint>
#include <string_view>
#include <variant>

using namespace kavora::base;

namespace {

// Every member of the settings table.
bool Same(const Config& a, const Config& b) {
  for (const Setting& setting : SettingsTable()) {
    if (!std::visit([&](auto member) { return a.*member == b.*member; }, setting.member)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config first = Config::FromText(text);
  Config second = Config::FromText(text);
  FUZZ_CHECK(Same(first, second), "two readings of the same text differ");
  // A text field holds at most the bytes of the file it came from.
  FUZZ_CHECK(first.server_name.size() <= size || first.server_name == Config().server_name, "server_name larger than input");
  FUZZ_CHECK(first.stage.size() <= size || first.stage == Config().stage, "stage larger than input");
  std::size_t patternBytes = 0;
  for (const auto& p : first.blocking_address_patterns) patternBytes += p.size();
  FUZZ_CHECK(patternBytes <= size, "patterns larger than input");
  return 0;
}
