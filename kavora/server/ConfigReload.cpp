/*
 * Reads the configuration again and moves new values into the running record, setting by setting.
 * Reload gives up on a file that is missing or does not parse; otherwise it logs the problems,
 * compares the fresh report with current_, updates current_ and live_, and hands the result to the
 * server and the logger. The same kept rule guards the comparison and both updates, so the log
 * line, the report and the record agree on what changed.
 */
#include <kavora/server/ConfigReload.h>

#include <kavora/listener/Server.h>
#include <kavora/server/ConfigFeedback.h>
#include <kavora/base/Logger.h>
#include <kavora/base/SettingsTable.h>
#include <kavora/base/Clock.h>

#include <chrono>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kavora::server {

namespace {

double Now() {
  return base::Clock::WallSeconds();
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

}  // namespace

// lastSucceeded_ reads the member current_, not the parameter, which has been moved from by then;
// current_ must stay declared before it.
ConfigReload::ConfigReload(std::string fileName, base::Config& live, base::Config::Report current, listener::Server& server)
    : fileName_(std::move(fileName)),
      live_(live),
      current_(std::move(current)),
      server_(server),
      lastSucceeded_(current_.AllUsable()),
      lastTime_(Now()) {}

bool ConfigReload::AppliesWhileRunning(const std::string& key) {
  const base::Setting* setting = base::FindSetting(key);
  return setting != nullptr && setting->reload == base::Setting::Reload::Live;
}

bool ConfigReload::Reload() {
  base::Config::Report fresh;
  const base::Config next(fileName_, &fresh);
  lastTime_ = Now();
  // Set ahead of the early return, so that an abandoned reload also counts as the last reading.
  lastSucceeded_ = fresh.fileFound && fresh.AllUsable();
  // A file being edited or gone must not swap every setting for its default.
  if (!fresh.fileFound || !fresh.fileError.empty()) {
    base::LogError("Reload of " + fileName_ + ": the file " +
             (fresh.fileFound ? fresh.fileError : std::string("is missing")) + "; nothing changed");
    return false;
  }
  // A key the server does not know may be a misspelt one: the settings the
  // file does not give keep what runs now rather than falling to the default.
  const bool keepAbsent = fresh.HasUnknownKey();
  // A key with an error keeps what runs now rather than falling to the default.
  const auto kept = [&](std::string_view key) {
    return fresh.HasProblem(key) || (keepAbsent && !fresh.Given(key));
  };
  for (const auto& problem : fresh.problems) {
    std::string line = fileName_ + ": " + problem.what + "; ";
    if (problem.unknown) {
      line += "ignored, and the settings the file does not give keep their running values";
    } else {
      line += "keeping " + ConfigFeedback::ValueOf(current_, problem.key);
    }
    base::LogError(line);
  }

  std::vector<std::string> applied;
  std::vector<std::string> later;
  for (const auto& value : fresh.values) {
    if (kept(value.key)) continue;
    // Looked up before current_ is updated below, or there would be no difference left to tell.
    const std::string before = ConfigFeedback::ValueOf(current_, value.key);
    if (before == value.text) continue;
    (AppliesWhileRunning(value.key) ? applied : later).push_back(value.key + " " + before + " -> " + value.text);
  }
  // Settings that wait for the next start keep their old text here. One changed from 1 to 2 in the
  // file is named again at each later reload, as the server still runs with 1.
  for (auto& value : current_.values) {
    if (AppliesWhileRunning(value.key) && !kept(value.key)) {
      value.text = ConfigFeedback::ValueOf(fresh, value.key);
    }
  }

  for (const base::Setting& setting : base::SettingsTable()) {
    if (setting.reload != base::Setting::Reload::Live || kept(setting.key)) continue;
    // The variant holds pointers to members of different types; the generic lambda copies that one
    // field whatever its type.
    std::visit([&](auto member) { live_.*member = next.*member; }, setting.member);
  }
  // Comes after the whole loop, so the server gets the record with every field copied; it is
  // called even when nothing changed.
  server_.SetConfig(live_);
  base::Logger::Instance().SetBudget(live_.log_lines_per_second, live_.log_bytes_per_second);

  std::string line = "Reload of " + fileName_ + ": " + (applied.empty() ? "nothing changed" : Joined(applied));
  if (!later.empty()) line += "; at the next start: " + Joined(later);
  base::LogInfo(line);
  return lastSucceeded_;
}

}  // namespace kavora::server
