/*
 * Checks a stage's name and joins it to the fixed roots to form its paths. The joins take any text
 * as it comes, so a name has to pass NameProblem first.
 */
#include <kavora/base/StagePaths.h>

#include <algorithm>

namespace kavora::base::stage_paths {

namespace {

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string NameProblem(std::string_view name) {
  // The empty test has to stay first: front() on an empty view is undefined.
  const bool fits = !name.empty() && name.size() <= MaxNameBytes && Letter(name.front()) &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                      return Letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
                    });
  if (fits) return {};
  return "a stage name is 1 to " + std::to_string(MaxNameBytes) + " letters, digits, '-' and '_', a letter first";
}

std::string ConfigFile(std::string_view name) {
  return std::string(ConfigDirectory) + "/" + std::string(name) + ".json";
}

std::string StateDirectory(std::string_view name) { return std::string(StateRoot) + "/" + std::string(name); }

}  // namespace kavora::base::stage_paths
