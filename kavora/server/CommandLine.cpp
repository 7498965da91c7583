/*
 * Turns the program's arguments into one action, a settings file and, for a stage, a state
 * directory. The constructor runs Parse, which walks the arguments once, fills the members as it
 * goes and stops at the first problem. A text returned by Parse makes the action Invalid whatever
 * was set before, while file members already filled stay as they are, so callers look at Requested
 * before they use the rest.
 */
#include <kavora/server/CommandLine.h>

#include <kavora/base/StagePaths.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace kavora::server {

namespace {

// The size is spelled out, so a new row needs the 4 raised; the "at most one of" message in Parse
// lists these names by hand as well.
constexpr std::array<std::pair<std::string_view, CommandLine::Action>, 4> Options{{
    {"--help", CommandLine::Action::Help},
    {"--version", CommandLine::Action::Version},
    {"--check-config", CommandLine::Action::CheckConfig},
    {"--public-key", CommandLine::Action::PublicKey},
}};

// The options that take a value, as "--name VALUE" or "--name=VALUE".
constexpr std::string_view ConfigOption = "--config";
constexpr std::string_view StageOption = "--stage";

}  // namespace

CommandLine::CommandLine(int argc, const char* const* argv) {
  const std::string error = Parse(argc, argv);
  if (!error.empty()) {
    action_ = Action::Invalid;
    error_ = "kavora-server: " + error;
  }
}

std::string CommandLine::Parse(int argc, const char* const* argv) {
  bool haveAction = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Stays null unless the argument is one of the two options that take a value. The "=" is part
    // of the prefix looked for, so --configs matches neither and ends as an unknown argument.
    const std::string_view* valued = nullptr;
    for (const std::string_view* option : {&ConfigOption, &StageOption}) {
      if (argument == *option || argument.starts_with(std::string(*option) + "=")) valued = option;
    }
    if (valued != nullptr) {
      const std::string what = *valued == ConfigOption ? " needs a file name" : " needs a stage name";
      std::string_view value;
      if (argument == *valued) {
        if (i + 1 == argc) return std::string(*valued) + what;
        // The next argument is the value whatever it looks like: --config --help names a file
        // called --help. Moving i keeps the loop from reading it again as an option.
        value = argv[++i];
      } else {
        // The 1 skips the "=": in --stage=prod the option is 7 characters long and the value
        // starts at 8.
        value = argument.substr(valued->size() + 1);
      }
      // One flag serves both options, so --config a --stage b is refused just as a repeated
      // --config is.
      if (configNamed_) return "at most one --config or --stage";
      if (value.empty()) return std::string(*valued) + what;
      configNamed_ = true;
      if (*valued == ConfigOption) {
        configFile_ = std::string(value);
      } else {
        // The name is checked before a path is made from it, so a refused name never reaches the
        // two path calls below.
        if (const std::string problem = base::stage_paths::NameProblem(value); !problem.empty()) {
          return "--stage \"" + std::string(value) + "\": " + problem;
        }
        configFile_ = base::stage_paths::ConfigFile(value);
        stateDirectory_ = base::stage_paths::StateDirectory(value);
      }
      continue;
    }
    const auto option = std::find_if(Options.begin(), Options.end(),
                                     [&](const auto& known) { return known.first == argument; });
    if (option == Options.end()) return "unknown argument \"" + std::string(argument) + "\"";
    if (haveAction) return "at most one of --help, --version, --check-config and --public-key";
    haveAction = true;
    action_ = option->second;
  }
  return {};
}

std::string CommandLine::Usage() {
  return "Usage: kavora-server [--config FILE | --stage NAME]\n"
         "                    [--help | --version | --check-config | --public-key]\n"
         "Runs the server with the settings of FILE (default ./config.json), writing its log to ./log/.\n"
         "  --config FILE   read the settings from FILE instead of ./config.json; a FILE that\n"
         "                  is missing or does not parse ends the start\n"
         "  --stage NAME    the packaged stage NAME: the settings of /etc/kavora/NAME.json, run\n"
         "                  in /var/lib/kavora/NAME (its log/ and relative file settings)\n"
         "  --help          show this text\n"
         "  --version       show the version\n"
         "  --check-config  read the settings, list every effective setting and each unusable\n"
         "                  value; exit 0 when every value was usable, 1 otherwise\n"
         "  --public-key    print the public key of the settings' signing_key_file (PEM)\n"
         "Signals: SIGTERM or SIGINT stop the server; SIGHUP reads the settings again.\n";
}

}  // namespace kavora::server
