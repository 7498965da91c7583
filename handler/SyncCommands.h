#pragma once

#include "network/Command.h"

#include <cstdint>
#include <string_view>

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

  // Applies each field of a ProfileUpdate record in turn; a record that ends
  // inside a field applies the fields before it, then throws
  // network::MalformedBody.
  static void ApplyProfile(AccountManager& accounts, network::UserId user, std::string_view record);

 private:
  network::Server& server_;
  AccountManager& accounts_;
};
