#pragma once

#include <string>

// What the one optional argument of the server asks for.
class CommandLine {
 public:
  enum class Action { Run, Help, Version, CheckConfig, Invalid, PublicKey };

  CommandLine(int argc, const char* const* argv);

  Action GetAction() const { return action_; }
  // Why the arguments are invalid; empty otherwise.
  const std::string& Error() const { return error_; }

  static std::string Usage();

 private:
  Action action_ = Action::Run;
  std::string error_;
};
