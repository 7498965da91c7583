/*
 * Turns whole seconds into text through one helper, which UtcText and LocalText call with gmtime_r
 * or localtime_r; these fill the caller's own tm, so threads share no buffer.
 */
#include <kavora/base/TimeText.h>

#include <ctime>

namespace kavora::base {

namespace {

std::optional<std::string> Text(int64_t seconds, std::tm* (*convert)(const std::time_t*, std::tm*)) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Null when the year does not fit tm's int.
  if (convert(&at, &parts) == nullptr) return std::nullopt;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts) == 0) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<std::string> UtcText(int64_t seconds) { return Text(seconds, gmtime_r); }

std::optional<std::string> LocalText(int64_t seconds) { return Text(seconds, localtime_r); }

}  // namespace kavora::base
