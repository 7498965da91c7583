#include <kavora/handler/CommandHandler.h>

#include <kavora/base/Logger.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/handler/CommandHold.h>
#include <kavora/transport/Session.h>

#include <exception>
#include <optional>
#include <utility>

namespace kavora::handler {

CommandHandler::CommandHandler(transport::Connections& server, account::AccountManager& accounts, crypto::Signature& signature,
                               const base::Config& config)
    : setup_(server, accounts, signature, config, players_, [this](transport::Session& session) { Resume(session); }),
      sync_(server, accounts, players_),
      relay_(server) {}

void CommandHandler::operator()(transport::ConnectionEvent event) {
  switch (event.kind) {
    case transport::ConnectionEvent::Kind::Opened:
      // The server greets the connection itself; nothing is known of it yet.
      return;
    case transport::ConnectionEvent::Kind::Command:
      Receive(std::move(event.command), event.session);
      return;
    case transport::ConnectionEvent::Kind::Closed:
      Closed(event.session, event.userId);
      return;
  }
}

template <class Job, class Report>
void CommandHandler::Guarded(int32_t header, Job&& job, Report&& report) {
  // One faulty command must never reach the run loop: it ends here, logged.
  try {
    job();
  } catch (const wire::MalformedBody& error) {
    report(CommandName(header) + ": " + error.what());
  } catch (const std::exception& error) {
    report(error.what());
  } catch (...) {
    report(CommandName(header) + ": unknown error");
  }
}

void CommandHandler::Receive(wire::Command command, const std::weak_ptr<transport::Session>& weak) {
  const std::shared_ptr<transport::Session> session = weak.lock();
  // Past the receive-rate checks, which count commands as they arrive.
  if (Player* player = session ? players_.Find(*session) : nullptr; player && player->hold.Active()) {
    if (!session->IsAlive()) return;
    if (!player->hold.Keep(std::move(command))) {
      session->End(base::FormatText("%s sent more than %d commands or %d bytes while its login was being finished",
                                    session->RemoteAddress(), CommandHold::MaxHeldCommands,
                                    CommandHold::MaxHeldBytes));
    }
    return;
  }
  Handle(command, session);
}

void CommandHandler::Resume(transport::Session& session) {
  Player* player = players_.Find(session);
  if (player == nullptr) return;
  player->hold.End();
  const std::shared_ptr<transport::Session> owner = session.shared_from_this();
  // A kept Login or Register holds the rest again, until its own reply; a
  // kept command that ended the connection ends the rest, its record having
  // gone with its Closed event (so it is looked up afresh each time).
  while (true) {
    player = players_.Find(session);
    if (player == nullptr || player->hold.Active() || !session.IsAlive()) return;
    std::optional<wire::Command> next = player->hold.Next();
    if (!next) return;
    Handle(*next, owner);
  }
}

void CommandHandler::Handle(const wire::Command& command, const std::shared_ptr<transport::Session>& session) {
  Guarded(
      command.Header(), [&] { Dispatch(command, session.get()); },
      [&](const std::string& message) { ReportError(session.get(), message); });
}

void CommandHandler::Closed(const std::weak_ptr<transport::Session>& session, wire::UserId userId) {
  if (const auto closed = session.lock()) players_.Drop(*closed);
  // Logged as the Logout the closing implies, as it always has been; the
  // connection's share of the log has gone with it.
  const wire::Command implied = wire::build::Logout(userId);
  Guarded(
      implied.Header(),
      [&] {
        if (userId != wire::NoUser) setup_.Closed(userId);
        base::LogInfoLimited(ReceiveLine(implied, nullptr),
                       userId != wire::NoUser ? base::Logger::Share::Users : base::Logger::Share::Others);
      },
      [](const std::string& message) { base::LogErrorLimited(message); });
}

void CommandHandler::ReportError(transport::Session* session, const std::string& message) {
  // Within the connection's share of the log, while it can be reached.
  if (session != nullptr) {
    session->ReportError(message);
  } else {
    base::LogErrorLimited(message);
  }
}

namespace {
namespace number = wire::number;
}  // namespace

// Number, name, handling, whether the receive line is logged once it went
// through, what the sender needs.
const CommandHandler::Entry CommandHandler::Table[] = {
    {wire::number::Logout, "Logout", &Call<&CommandHandler::setup_, &SetupCommands::Logout>, true, Needs::Connection},
    {wire::number::StageRequest, "StageRequest", &Call<&CommandHandler::setup_, &SetupCommands::StageRequest>, true,
     Needs::Connection},
    {wire::number::CipherOn, "CipherOn", nullptr, false, Needs::Nothing},
    {wire::number::Register, "Register", &Call<&CommandHandler::setup_, &SetupCommands::Register>, true,
     Needs::Nothing},
    {wire::number::LoginAccepted, "LoginAccepted", nullptr, false, Needs::Nothing},
    {wire::number::UserState, "UserState", nullptr, false, Needs::Nothing},
    {wire::number::StateUpdate, "StateUpdate", &Call<&CommandHandler::relay_, &RelayCommands::StateUpdate>, false,
     Needs::User},
    {wire::number::Login, "Login", &Call<&CommandHandler::setup_, &SetupCommands::Login>, true, Needs::Connection},
    {wire::number::NoAccount, "NoAccount", nullptr, false, Needs::Nothing},
    {wire::number::Welcome, "Welcome", nullptr, false, Needs::Nothing},
    {wire::number::UserChanges, "UserChanges", nullptr, false, Needs::Nothing},
    {wire::number::UserChangesRequest, "UserChangesRequest",
     &Call<&CommandHandler::sync_, &SyncCommands::UserChangesRequest>, true, Needs::User},
    {wire::number::UserRevision, "UserRevision", nullptr, false, Needs::Nothing},
    {wire::number::ServerFull, "ServerFull", nullptr, false, Needs::Nothing},
    {wire::number::LoginRefused, "LoginRefused", nullptr, false, Needs::Nothing},
    {wire::number::ProfileUpdate, "ProfileUpdate", &Call<&CommandHandler::sync_, &SyncCommands::ProfileUpdate>,
     true, Needs::User},
    {wire::number::Stage, "Stage", nullptr, false, Needs::Nothing},
    {wire::number::ProfileFieldUpdate, "ProfileFieldUpdate",
     &Call<&CommandHandler::sync_, &SyncCommands::ProfileFieldUpdate>, true, Needs::User},
    // Logs "Receive JSON" itself.
    {wire::number::JsonMessage, "JsonMessage", &Call<&CommandHandler::relay_, &RelayCommands::JsonMessage>, false,
     Needs::User},
    {wire::number::JsonRelay, "JsonRelay", nullptr, false, Needs::Nothing},
    // Over TCP its endpoint is the unspecified address, so a reply would
    // reach nobody; clients use the UDP query.
    {wire::number::StatusRequest, "StatusRequest", nullptr, false, Needs::Nothing},
};

const CommandHandler::Entry* CommandHandler::Find(int32_t header) {
  for (const Entry& entry : Table) {
    if (entry.number == header) return &entry;
  }
  return nullptr;
}

void CommandHandler::Dispatch(const wire::Command& command, transport::Session* session) {
  const Entry* entry = Find(command.Header());
  if (entry == nullptr || entry->handle == nullptr) return;
  if (entry->needs != Needs::Nothing && !session) return;
  // A connection that has ended has had its Closed event: whatever of its
  // commands is still about must change nothing.
  if (session && !session->IsAlive()) return;
  // Relays, the user list, change records and addresses are for users: a
  // connection that never logged in gets none of them.
  if (entry->needs == Needs::User && session->User() == wire::NoUser) {
    session->ReportError("Invalid session id");
    return;
  }
  if (entry->handle(*this, command, session) && entry->logsReceive) {
    // Within the sender's share of the log.
    session ? session->ReportInfo(ReceiveLine(command, session)) : base::LogInfoLimited(ReceiveLine(command, session));
  }
}

std::string CommandHandler::ReceiveLine(const wire::Command& command, const transport::Session* session) {
  std::string line = base::FormatText("Receive: 0x%08x %dbyte", command.Header(), command.Body().size());
  if (session != nullptr) {
    line += " from ";
    line += session->RemoteAddress();
  }
  return line;
}

std::string CommandHandler::CommandName(int32_t header) {
  const Entry* entry = Find(header);
  return entry != nullptr ? entry->name : "Command " + std::to_string(header);
}

}  // namespace kavora::handler
