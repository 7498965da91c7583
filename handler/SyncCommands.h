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
  // What the store says of a change for no user; here within the
  // connection's share of the log.
  static constexpr const char* InvalidSession = "Invalid session id";
  // A connection without a user: each value the store would take is refused
  // with one InvalidSession line, and nothing is applied.
  static void RefuseProfile(network::Session& session, std::string_view record);

  network::Server& server_;
  AccountManager& accounts_;
};
