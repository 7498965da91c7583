#pragma once

#include <string>

namespace kavora::server {

// What the server's arguments ask for: at most one action option, and the
// configuration file to read (`--config FILE`, default ./config.json).
class CommandLine {
 public:
  enum class Action { Run, Help, Version, CheckConfig, Invalid, PublicKey };

  static constexpr const char* DefaultConfigFile = "config.json";

  CommandLine(int argc, const char* const* argv);

  Action Requested() const { return action_; }
  // Why the arguments are invalid; empty otherwise.
  const std::string& Error() const { return error_; }
  // The configuration file the server reads, as given.
  const std::string& ConfigFile() const { return configFile_; }

  static std::string Usage();

 private:
  // Sets the action and file; returns why the arguments are invalid, or "".
  std::string Parse(int argc, const char* const* argv);

  Action action_ = Action::Run;
  std::string error_;
  std::string configFile_ = DefaultConfigFile;
};

}  // namespace kavora::server
