/*
 * Puts into words what a reading of the configuration gave, working from the Report that
 * base::Config fills. CheckConfig reads the file itself and prints the listing with the help of
 * the line builders; the other methods only turn a report into text. A missing or unparsed file is
 * a refusal when it was named and otherwise means defaults.
 */
#include <kavora/server/ConfigFeedback.h>

namespace kavora::server {

// The first match wins. A key that is not listed and a key whose text is empty give the same empty
// answer.
std::string ConfigFeedback::ValueOf(const base::Config::Report& report, const std::string& key) {
  for (const auto& value : report.values) {
    if (value.key == key) return value.text;
  }
  return {};
}

std::string ConfigFeedback::SettingsLine(const base::Config& config, const base::Config::Report& report, uint16_t port) {
  return "Settings: address " + config.address + ", port " + std::to_string(port) + ", capacity " +
         std::to_string(config.capacity) + ", receive limits " + std::to_string(config.receive_limit_1) +
         " and " + std::to_string(config.receive_limit_2) + " byte/s, " +
         std::to_string(config.blocking_address_patterns.size()) + " blocking patterns, server name " +
         ValueOf(report, "server_name") + ", stage " + ValueOf(report, "stage");
}

std::vector<std::string> ConfigFeedback::ErrorLines(const base::Config::Report& report, const std::string& fileName) {
  std::vector<std::string> lines;
  if (!report.fileError.empty()) {
    lines.push_back(fileName + " " + report.fileError + "; every setting takes its default");
  }
  for (const auto& problem : report.problems) lines.push_back(fileName + ": " + problem.Line());
  return lines;
}

std::string ConfigFeedback::MissingFileLine(const std::string& fileName) {
  return fileName + " not found; every setting takes its default";
}

std::string ConfigFeedback::NamedFileRefusal(const base::Config::Report& report, const std::string& fileName) {
  // Missing is tested first, so an absent file gets this wording whatever fileError holds.
  if (!report.fileFound) return fileName + " not found; the server does not start";
  if (!report.fileError.empty()) return fileName + " " + report.fileError + "; the server does not start";
  return {};
}

int ConfigFeedback::CheckConfig(const std::string& fileName, bool named, std::ostream& out) {
  base::Config::Report report;
  const base::Config config(fileName, &report);
  // A named file that is missing or does not parse is told as the start tells it.
  const std::string refusal = named ? NamedFileRefusal(report, fileName) : std::string();
  // Only an unnamed file gets this line; a refusal is printed after the values, in place of the
  // ErrorLines.
  if (!report.fileFound && refusal.empty()) out << MissingFileLine(fileName) << "\n";
  for (const auto& value : report.values) out << value.key << " = " << value.text << "\n";
  if (!refusal.empty()) {
    out << "error: " << refusal << "\n";
  } else {
    for (const auto& line : ErrorLines(report, fileName)) out << "error: " << line << "\n";
  }
  // The refusal is tested as well, so a named file that is missing gives 1 even if the report
  // counts as usable.
  return report.AllUsable() && refusal.empty() ? 0 : 1;
}

}  // namespace kavora::server
