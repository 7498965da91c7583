#include <kavora/server/CommandLine.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace kavora::server {

namespace {

constexpr std::array<std::pair<std::string_view, CommandLine::Action>, 4> Options{{
    {"--help", CommandLine::Action::Help},
    {"--version", CommandLine::Action::Version},
    {"--check-config", CommandLine::Action::CheckConfig},
    {"--public-key", CommandLine::Action::PublicKey},
}};

constexpr std::string_view ConfigOption = "--config";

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
  bool haveConfig = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == ConfigOption || argument.substr(0, ConfigOption.size() + 1) == "--config=") {
      std::string_view file;
      if (argument == ConfigOption) {
        if (i + 1 == argc) return "--config needs a file name";
        file = argv[++i];
      } else {
        file = argument.substr(ConfigOption.size() + 1);
      }
      if (haveConfig) return "--config given twice";
      if (file.empty()) return "--config needs a file name";
      haveConfig = true;
      configFile_ = std::string(file);
      continue;
    }
    const auto option = std::find_if(Options.begin(), Options.end(),
                                     [&](const auto& known) { return known.first == argument; });
    if (option == Options.end()) return "unknown argument \"" + std::string(argument) + "\"";
    if (haveAction) return "at most one of --help, --version and --check-config";
    haveAction = true;
    action_ = option->second;
  }
  return {};
}

std::string CommandLine::Usage() {
  return "Usage: kavora-server [--config FILE] [--help | --version | --check-config | --public-key]\n"
         "Runs the server with the settings of FILE (default ./config.json), writing its log to ./log/.\n"
         "  --config FILE   read the settings from FILE instead of ./config.json\n"
         "  --help          show this text\n"
         "  --version       show the version\n"
         "  --check-config  read the settings, list every effective setting and each unusable\n"
         "                  value; exit 0 when every value was usable, 1 otherwise\n"
         "  --public-key    print the public key of the settings' signing_key_file (PEM)\n"
         "Signals: SIGTERM or SIGINT stop the server; SIGHUP reads the settings again.\n";
}

}  // namespace kavora::server
