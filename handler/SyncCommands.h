#pragma once

#include "network/Command.h"

class AccountManager;
namespace network {
class Server;
class Session;
}  // namespace network

// User data synchronisation: UserChangesRequest, ProfileUpdate and
// ProfileFieldUpdate.
class SyncCommands {
 public:
  SyncCommands(network::Server& server, AccountManager& accounts);

  // Each returns true when the command went through.
  bool UserChangesRequest(const network::Command& command, network::Session* session);
  bool ProfileUpdate(const network::Command& command, network::Session* session);
  bool ProfileFieldUpdate(const network::Command& command, network::Session* session);

 private:
  network::Server& server_;
  AccountManager& accounts_;
};
