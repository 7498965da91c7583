#pragma once

#include <kavora/handler/Players.h>
#include <kavora/wire/Command.h>
#include <kavora/base/WorkerPool.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kavora::base {
struct Config;
}  // namespace kavora::base
namespace kavora::account {
class AccountManager;
}  // namespace kavora::account
namespace kavora::crypto {
class Signature;
}  // namespace kavora::crypto
namespace kavora::transport {
class Connections;
class Session;
}  // namespace kavora::transport

namespace kavora::handler {

// Connection set-up and logout: Login, Register, StageRequest and Logout.
class SetupCommands {
 public:
  // Hands on the commands a session kept while its login was finished.
  using Resume = std::function<void(transport::Session&)>;

  SetupCommands(transport::Connections& server, account::AccountManager& accounts, crypto::Signature& signature,
                const base::Config& config, Players& players, Resume resume);
  // Waits for the login jobs that are running; their replies are dropped.
  ~SetupCommands();
  SetupCommands(const SetupCommands&) = delete;
  SetupCommands& operator=(const SetupCommands&) = delete;

  // Each returns true when the command went through; `session` is the
  // sender's, null once it has gone (Register).
  bool Login(const wire::Command& command, transport::Session* session);
  bool Register(const wire::Command& command, transport::Session* session);
  bool StageRequest(const wire::Command& command, transport::Session* session);
  bool Logout(const wire::Command& command, transport::Session* session);
  // A connection bound to `user` has closed.
  void Closed(wire::UserId user);

  // Logins whose LoginAccepted is not queued yet. Loop thread only.
  std::size_t PendingLogins() const { return pendingLogins_; }

 private:
  // Binds the user to the session, brings it online and has the key material
  // sealed and signed on a worker; the session holds its later commands
  // until FinishLogin has queued LoginAccepted. `keyLoaded`: the session's
  // cipher holds the user's key already.
  void Accept(transport::Session& session, wire::UserId user, bool keyLoaded = false);
  // On the loop, with the worker's result (`failure` empty on success).
  void FinishLogin(const std::weak_ptr<transport::Session>& weak, wire::UserId user, const std::string& keyBlob,
                   const std::string& signature, const std::string& failure);
  // What a closing connection does for its user.
  // `session`, when there is one, is whose share of the log the line takes.
  void LogOutUser(wire::UserId user, transport::Session* session);
  // Logs out the user bound to the session, unless it is `next`.
  void ReleaseBoundUser(const transport::Session& session, wire::UserId next);

  transport::Connections& server_;
  account::AccountManager& accounts_;
  crypto::Signature& signature_;
  const base::Config& config_;
  Players& players_;
  Resume resume_;
  std::size_t pendingLogins_ = 0;
  // Replies posted by workers check it on the loop: the handler may be gone.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
  // Last: joined before anything a running job refers to goes.
  base::WorkerPool workers_;
};

}  // namespace kavora::handler
