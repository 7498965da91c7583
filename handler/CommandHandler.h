#pragma once

#include "network/Command.h"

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

 private:
  network::Server& server_;
  AccountManager& accounts_;
  Signature& signature_;
  const Config& config_;
};
