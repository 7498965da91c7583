#pragma once

#include "network/Command.h"

class AccountManager;
namespace network {
class Server;
}

// User data synchronisation: UserChangesRequest, ProfileUpdate and
// ProfileFieldUpdate.
class SyncCommands {
 public:
  SyncCommands(network::Server& server, AccountManager& accounts);

  void UserChangesRequest(const network::Command& command);
  void ProfileUpdate(const network::Command& command);
  void ProfileFieldUpdate(const network::Command& command);

 private:
  network::Server& server_;
  AccountManager& accounts_;
};
