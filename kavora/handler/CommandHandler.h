#pragma once

#include <kavora/handler/Players.h>
#include <kavora/handler/RelayCommands.h>
#include <kavora/handler/SetupCommands.h>
#include <kavora/handler/SyncCommands.h>
#include <kavora/wire/Command.h>
#include <kavora/transport/ConnectionEvent.h>

#include <cstddef>
#include <cstdint>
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
}  // namespace kavora::transport

namespace kavora::handler {

// What every received command means: a table gives each command a client
// sends its handling, and the protocol table (wire/Protocol.h) its name,
// whether a receive line is logged and what the sender must have; an error
// ends only that command. A closed connection logs out its user.
class CommandHandler {
 public:
  CommandHandler(transport::Connections& server, account::AccountManager& accounts, crypto::Signature& signature, const base::Config& config);
  CommandHandler(const CommandHandler&) = delete;
  CommandHandler& operator=(const CommandHandler&) = delete;

  void operator()(transport::ConnectionEvent event);
  // A command from `session` (expired: one the server made); while the
  // session's login is being finished it waits in the player's hold.
  void Receive(wire::Command command, const std::weak_ptr<transport::Session>& session);
  // The connection `session`, bound to `userId` (NoUser: none), has closed.
  void Closed(const std::weak_ptr<transport::Session>& session, wire::UserId userId);

  // Logins whose LoginAccepted is not queued yet. Loop thread only.
  std::size_t PendingLogins() const { return setup_.PendingLogins(); }

  // "Receive: 0x%08x %dbyte", plus " from <address>" while the sender's
  // session can still be reached.
  static std::string ReceiveLine(const wire::Command& command, const transport::Session* session);
  // The protocol name of a command number, or "Command <n>" for the others.
  static std::string CommandName(int32_t header);

 private:
  // Returns true when the command went through and its receive line is due.
  using Handling = bool (*)(CommandHandler&, const wire::Command&, transport::Session*);
  // The handling of one client command; what the sender needs and whether
  // the receive line is logged are the protocol table's (wire/Protocol.h).
  struct Entry {
    int32_t number;
    Handling handle;
  };
  // One entry for every command a client sends over its connection, checked
  // against the protocol table when it compiles.
  static constexpr auto Handlers();
  // A family's handling as a plain function the table can hold.
  template <auto Family, auto Method>
  static bool Call(CommandHandler& handler, const wire::Command& command, transport::Session* session) {
    return ((handler.*Family).*Method)(command, session);
  }

  // Handles one command; an error ends only that command.
  void Handle(const wire::Command& command, const std::shared_ptr<transport::Session>& session);
  // The session's login reply is queued: its kept commands go on, in order.
  void Resume(transport::Session& session);
  void Dispatch(const wire::Command& command, transport::Session* session);
  static void ReportError(transport::Session* session, const std::string& message);
  // Runs `job`; a failure ends only that job, reported with `report`.
  template <class Job, class Report>
  static void Guarded(int32_t header, Job&& job, Report&& report);

  // One record per open connection; the families below use it.
  Players players_;
  // The families hold the references to the server, the account store, the
  // signing key and the configuration that each of them uses.
  SetupCommands setup_;
  SyncCommands sync_;
  RelayCommands relay_;
};

}  // namespace kavora::handler
