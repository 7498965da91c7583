#pragma once

#include <kavora/base/Config.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kavora::server {

// What the operator is told about the settings: the log lines at start-up
// and the --check-config listing.
class ConfigFeedback {
 public:
  // The effective settings in one line; `port` is the bound one.
  static std::string SettingsLine(const base::Config& config, const base::Config::Report& report, uint16_t port);
  // One line per unusable value or unknown key, and one for a file that gave
  // no settings.
  static std::vector<std::string> ErrorLines(const base::Config::Report& report, const std::string& fileName);
  // The INFO line for a file that is not there.
  static std::string MissingFileLine(const std::string& fileName);
  // The effective value of `key` as the report shows it; empty if not read.
  static std::string ValueOf(const base::Config::Report& report, const std::string& key);

  // For a file named on the command line: why the start ends (the file is
  // missing or does not parse), or "" when it may go on.
  static std::string NamedFileRefusal(const base::Config::Report& report, const std::string& fileName);

  // Reads the file and lists it on `out`; the exit code: 0 when every value
  // was usable, 1 otherwise, and 1 for a `named` file that is missing, as the
  // start would end.
  static int CheckConfig(const std::string& fileName, bool named, std::ostream& out);
};

}  // namespace kavora::server
