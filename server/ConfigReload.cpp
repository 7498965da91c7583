#include "server/ConfigReload.h"

#include "network/Server.h"
#include "server/ConfigFeedback.h"
#include "base/Logger.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Later connections, commands, logins and status replies read these; the
// sockets' address and ports cannot change without a restart.
constexpr std::array<std::string_view, 6> LiveKeys{"server_name",     "stage",           "capacity",
                                                   "receive_limit_1", "receive_limit_2", "blocking_address_patterns"};

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

}  // namespace

// The reading at start counts as successful when the report has no file error; Reload asks in
// addition that the file was found.
ConfigReload::ConfigReload(std::string fileName, Config& live, Config::Report current, network::Server& server)
    : fileName_(std::move(fileName)),
      live_(live),
      current_(std::move(current)),
      server_(server),
      lastSucceeded_(current_.fileError.empty()),
      lastTime_(Now()) {}

bool ConfigReload::AppliesWhileRunning(const std::string& key) {
  return std::find(LiveKeys.begin(), LiveKeys.end(), key) != LiveKeys.end();
}

bool ConfigReload::Reload() {
  Config::Report fresh;
  const Config next(fileName_, &fresh);
  lastTime_ = Now();
  lastSucceeded_ = fresh.fileFound && fresh.fileError.empty();
  // A file being edited or gone must not swap every setting for its default.
  if (!fresh.fileFound || !fresh.fileError.empty()) {
    LogError("Reload of " + fileName_ + ": the file " +
             (fresh.fileFound ? fresh.fileError : std::string("is missing")) + "; nothing changed");
    return false;
  }
  for (const auto& line : ConfigFeedback::ErrorLines(fresh, fileName_)) LogError(line);

  std::vector<std::string> applied;
  std::vector<std::string> later;
  for (const auto& value : fresh.values) {
    const std::string before = ConfigFeedback::ValueOf(current_, value.key);
    if (before == value.text) continue;
    (AppliesWhileRunning(value.key) ? applied : later).push_back(value.key + " " + before + " -> " + value.text);
  }
  for (auto& value : current_.values) {
    if (AppliesWhileRunning(value.key)) value.text = ConfigFeedback::ValueOf(fresh, value.key);
  }

  live_.server_name = next.server_name;
  live_.stage = next.stage;
  live_.capacity = next.capacity;
  live_.receive_limit_1 = next.receive_limit_1;
  live_.receive_limit_2 = next.receive_limit_2;
  live_.blocking_address_patterns = next.blocking_address_patterns;
  server_.SetConfig(live_);

  std::string line = "Reload of " + fileName_ + ": " + (applied.empty() ? "nothing changed" : Joined(applied));
  if (!later.empty()) line += "; at the next start: " + Joined(later);
  LogInfo(line);
  return true;
}
