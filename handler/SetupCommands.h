#pragma once

#include "network/Command.h"

#include <cstdint>

struct Config;
class AccountManager;
class Signature;
namespace network {
class Server;
class Session;
}  // namespace network

// Connection set-up and logout: Login, Register, StageRequest and Logout.
class SetupCommands {
 public:
  SetupCommands(network::Server& server, AccountManager& accounts, Signature& signature, const Config& config);

  // Each returns true when the command went through; `session` is the
  // sender's, null once it has gone (Register).
  bool Login(const network::Command& command, network::Session* session);
  bool Register(const network::Command& command, network::Session* session);
  bool StageRequest(const network::Command& command, network::Session* session);
  bool Logout(const network::Command& command, network::Session* session);
  // A connection bound to `user` has closed.
  void Closed(uint32_t user);

 private:
  // Binds the user to the session, brings it online and hands over the key
  // material (LoginAccepted).
  void Accept(network::Session& session, uint32_t user);
  // What a closing connection does for its user.
  void LogOutUser(uint32_t user);
  // Logs out the user bound to the session, unless it is `next`.
  void ReleaseBoundUser(const network::Session& session, uint32_t next);

  network::Server& server_;
  AccountManager& accounts_;
  Signature& signature_;
  const Config& config_;
};
