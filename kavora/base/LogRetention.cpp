#include <kavora/base/LogRetention.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>

namespace kavora::base {

namespace log_retention {

namespace {
// "log_" + "YYYY-MM-DDTHH_MM_SS" + ".txt", '#' standing for a digit.
constexpr std::string_view Pattern = "log_####-##-##T##_##_##.txt";
}  // namespace

bool IsLogFileName(const std::string& name) {
  if (name.size() != Pattern.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
    if (Pattern[i] == '#' ? !digit : name[i] != Pattern[i]) return false;
  }
  return true;
}

Result KeepNewest(const std::filesystem::path& directory, int keep, const std::string& current) {
  namespace fs = std::filesystem;
  Result result;
  if (keep <= 0) return result;

  // The names hold local wall-clock times, which a time-zone change, a
  // daylight-saving fall-back or a clock stepped back put out of order; the
  // time each file was last written is the order the starts came in. Files
  // written within the same instant go by name.
  struct Found {
    fs::file_time_type written;
    std::string name;
  };
  std::vector<Found> others;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (name == current || !IsLogFileName(name) || !it->is_regular_file(typeError)) continue;
    std::error_code timeError;
    const fs::file_time_type written = it->last_write_time(timeError);
    // A file whose time cannot be read counts as the oldest.
    others.push_back({timeError ? fs::file_time_type::min() : written, name});
  }
  if (error) result.errors.push_back(directory.string() + ": " + error.message());

  // The current file is one of those kept.
  const std::size_t othersKept = static_cast<std::size_t>(keep - 1);
  if (others.size() <= othersKept) return result;
  std::sort(others.begin(), others.end(), [](const Found& a, const Found& b) {
    return a.written != b.written ? a.written < b.written : a.name < b.name;
  });
  others.resize(others.size() - othersKept);
  for (const auto& [written, name] : others) {
    std::error_code removeError;
    if (fs::remove(directory / name, removeError)) {
      result.removed.push_back(name);
    } else if (removeError) {
      result.errors.push_back((directory / name).string() + ": " + removeError.message());
    }
  }
  return result;
}

}  // namespace log_retention

}  // namespace kavora::base
