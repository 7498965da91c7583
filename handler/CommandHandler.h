#pragma once

#include "handler/RelayCommands.h"
#include "handler/SetupCommands.h"
#include "handler/SyncCommands.h"
#include "network/Command.h"

#include <string>

struct Config;
class AccountManager;
class Signature;
namespace network {
class Server;
}

// What every received command means: logs the receive line where the protocol
// says so, runs the command's handling, and ends only that command on error.
class CommandHandler {
 public:
  CommandHandler(network::Server& server, AccountManager& accounts, Signature& signature, const Config& config);

  void operator()(network::Command command);

  // "Receive: 0x%08x %dbyte", plus " from <address>" while the sender's
  // session can still be reached.
  static std::string ReceiveLine(const network::Command& command);
  // The protocol name of a command number, or "Command <n>" for the others.
  static std::string CommandName(int32_t header);

 private:
  void Dispatch(const network::Command& command);
  static void ReportError(const network::Command& command, const std::string& message);

  // The families hold the references to the server, the account store, the
  // signing key and the configuration that each of them uses.
  SetupCommands setup_;
  SyncCommands sync_;
  RelayCommands relay_;
};
