#pragma once

#include <string>

namespace kavora::server {

// What the server's arguments ask for: at most one action option, and the
// configuration file to read: `--config FILE`, `--stage NAME` (the packaged
// stage's /etc/kavora/NAME.json, run in its state directory
// /var/lib/kavora/NAME: StagePaths.h), or neither (./config.json).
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
  // Whether the file was named (--config or --stage): then a file that is
  // missing or does not parse ends the start instead of giving the defaults.
  bool ConfigNamed() const { return configNamed_; }
  // The directory a stage runs in (its log, its relative file settings);
  // empty without --stage.
  const std::string& StateDirectory() const { return stateDirectory_; }

  static std::string Usage();

 private:
  // Sets the action and file; returns why the arguments are invalid, or "".
  std::string Parse(int argc, const char* const* argv);

  Action action_ = Action::Run;
  std::string error_;
  std::string configFile_ = DefaultConfigFile;
  bool configNamed_ = false;
  std::string stateDirectory_;
};

}  // namespace kavora::server
