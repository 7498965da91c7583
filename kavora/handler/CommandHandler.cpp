#include <kavora/handler/CommandHandler.h>

#include <kavora/base/Logger.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Protocol.h>
#include <kavora/handler/CommandHold.h>
#include <kavora/transport/Session.h>

#include <algorithm>
#include <array>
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

constexpr auto CommandHandler::Handlers() {
  namespace number = wire::number;
  return std::to_array<Entry>({
      {number::Logout, &Call<&CommandHandler::setup_, &SetupCommands::Logout>},
      {number::StageRequest, &Call<&CommandHandler::setup_, &SetupCommands::StageRequest>},
      {number::Register, &Call<&CommandHandler::setup_, &SetupCommands::Register>},
      {number::StateUpdate, &Call<&CommandHandler::relay_, &RelayCommands::StateUpdate>},
      {number::Login, &Call<&CommandHandler::setup_, &SetupCommands::Login>},
      {number::UserChangesRequest, &Call<&CommandHandler::sync_, &SyncCommands::UserChangesRequest>},
      {number::ProfileUpdate, &Call<&CommandHandler::sync_, &SyncCommands::ProfileUpdate>},
      {number::ProfileFieldUpdate, &Call<&CommandHandler::sync_, &SyncCommands::ProfileFieldUpdate>},
      {number::JsonMessage, &Call<&CommandHandler::relay_, &RelayCommands::JsonMessage>},
  });
}

void CommandHandler::Dispatch(const wire::Command& command, transport::Session* session) {
  // What the server sends, and StatusRequest, which over a connection has the
  // unspecified address for its endpoint (a reply would reach nobody: clients
  // use the UDP query), have no entry and are ignored.
  static constexpr auto handlers = Handlers();
  static_assert(
      [] {
        std::array<int32_t, handlers.size()> numbers{};
        std::ranges::transform(handlers, numbers.begin(), &Entry::number);
        return wire::CoversEachOnce(numbers, wire::CommandDirection::ToServer);
      }(),
      "one handling for every command a client sends over its connection, and for no other");
  const auto entry = std::ranges::find(handlers, command.Header(), &Entry::number);
  if (entry == handlers.end()) return;
  const wire::CommandRow& row = *wire::FindCommand(command.Header());
  if (row.needs != wire::Needs::Nothing && !session) return;
  // A connection that has ended has had its Closed event: whatever of its
  // commands is still about must change nothing.
  if (session && !session->IsAlive()) return;
  // Relays, the user list, change records and addresses are for users: a
  // connection that never logged in gets none of them.
  if (row.needs == wire::Needs::User && session->User() == wire::NoUser) {
    session->ReportError("Invalid session id");
    return;
  }
  if (entry->handle(*this, command, session) && row.receiveLine == wire::ReceiveLine::Logged) {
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
  const wire::CommandRow* command = wire::FindCommand(header);
  return command != nullptr ? std::string(command->name) : "Command " + std::to_string(header);
}

}  // namespace kavora::handler
