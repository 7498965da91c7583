#include "server/CommandLine.h"

#include <array>
#include <string_view>
#include <utility>

namespace {

constexpr std::array<std::pair<std::string_view, CommandLine::Action>, 4> Options{{
    {"--help", CommandLine::Action::Help},
    {"--version", CommandLine::Action::Version},
    {"--check-config", CommandLine::Action::CheckConfig},
    {"--public-key", CommandLine::Action::PublicKey},
}};

}  // namespace

CommandLine::CommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return;
  if (argc > 2) {
    action_ = Action::Invalid;
    error_ = "kavora-server: at most one option";
    return;
  }
  const std::string_view argument = argv[1];
  for (const auto& [name, action] : Options) {
    if (argument == name) {
      action_ = action;
      return;
    }
  }
  action_ = Action::Invalid;
  error_ = "kavora-server: unknown argument \"" + std::string(argument) + "\"";
}

std::string CommandLine::Usage() {
  return "Usage: kavora-server [--help | --version | --check-config | --public-key]\n"
         "Runs the server with the settings of ./config.json, writing its log to ./log/.\n"
         "  --help          show this text\n"
         "  --version       show the version\n"
         "  --check-config  read ./config.json, list every effective setting and each unusable\n"
         "                  value; exit 0 when every value was usable, 1 otherwise\n"
         "  --public-key    print the public key of the signing_key_file of ./config.json (PEM)\n"
         "Signals: SIGTERM or SIGINT stop the server; SIGHUP reads config.json again.\n";
}
