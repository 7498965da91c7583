/*
 * Routes each received command to the code that carries it out. A command whose session has an
 * active hold is kept; any other goes through Handle to Dispatch, which finds its number in one
 * static table and calls the member function named there. Resume, given to the set-up family as a
 * callback, sends the kept commands down the same path. Handle is the one place where errors are
 * caught, so direct and resumed commands fail alike, each on its own.
 */
#include "handler/CommandHandler.h"

#include "base/Logger.h"
#include "network/CommandNumber.h"
#include "network/Encoding.h"
#include "network/Session.h"

#include <exception>
#include <optional>

// The callback captures `this`, so the handler must stay at its address for as long as the set-up
// family may call it; a copied or moved handler would leave it pointing at the old object.
CommandHandler::CommandHandler(network::Server& server, AccountManager& accounts, Signature& signature,
                               const Config& config)
    : setup_(server, accounts, signature, config, [this](network::Session& session) { Resume(session); }),
      sync_(server, accounts),
      relay_(server) {}

// Takes the command by value so that it can be moved into the hold. A command whose session cannot
// be locked, such as the closing notice, is never held and goes straight to Handle.
void CommandHandler::operator()(network::Command command) {
  // Past the receive-rate checks, which count commands as they arrive.
  if (const auto session = command.Session().lock(); session && session->Hold().Active()) {
    if (!session->IsAlive()) return;
    // The command is moved from here on, so the refusal below reads only the session and the
    // limits.
    if (!session->Hold().Keep(std::move(command))) {
      session->End(FormatText("%s sent more than %d commands or %d bytes while its login was being finished",
                              session->GetRemoteAddress(), network::CommandHold::MaxHeldCommands,
                              network::CommandHold::MaxHeldBytes));
    }
    // Kept or refused, the command must not run now: it would overtake those already waiting.
    return;
  }
  Handle(command);
}

// Runs the commands kept during the hold until none is left or the hold is active again.
void CommandHandler::Resume(network::Session& session) {
  network::CommandHold& hold = session.Hold();
  // Comes first because the loop runs only while the hold is inactive; otherwise nothing kept
  // would ever be handled.
  hold.End();
  // A kept Login or Register holds the rest again, until its own reply.
  while (!hold.Active()) {
    std::optional<network::Command> next = hold.Next();
    if (!next) return;
    // Handle catches what a command throws, so a faulty one does not stop those kept behind it.
    Handle(*next);
  }
}

void CommandHandler::Handle(const network::Command& command) {
  // One faulty command must never reach the run loop: it ends here, logged.
  try {
    Dispatch(command);
  } catch (const network::MalformedBody& error) {
    // The more specific type is caught ahead of std::exception, since the first matching clause
    // wins. The command's name goes in front to tell which body was malformed.
    ReportError(command, CommandName(command.Header()) + ": " + error.what());
  } catch (const std::exception& error) {
    ReportError(command, error.what());
  } catch (...) {
    // Reached by thrown values not derived from std::exception, which have no text to log.
    ReportError(command, CommandName(command.Header()) + ": unknown error");
  }
}

void CommandHandler::ReportError(const network::Command& command, const std::string& message) {
  // Within the connection's share of the log; the closing notice has none.
  if (auto session = command.Session().lock()) {
    session->ReportError(message);
  } else {
    LogError(message);
  }
}

namespace {
namespace number = network::number;
}  // namespace

// Number, name, handling, whether the receive line is logged once it went
// through, what the sender needs.
const CommandHandler::Entry CommandHandler::Table[] = {
    {number::Logout, "Logout", &Call<&CommandHandler::setup_, &SetupCommands::Logout>, true, Needs::Nothing},
    {number::StageRequest, "StageRequest", &Call<&CommandHandler::setup_, &SetupCommands::StageRequest>, true,
     Needs::Connection},
    {number::CipherOn, "CipherOn", nullptr, false, Needs::Nothing},
    {number::Register, "Register", &Call<&CommandHandler::setup_, &SetupCommands::Register>, true,
     Needs::Nothing},
    {number::LoginAccepted, "LoginAccepted", nullptr, false, Needs::Nothing},
    {number::UserState, "UserState", nullptr, false, Needs::Nothing},
    {number::StateUpdate, "StateUpdate", &Call<&CommandHandler::relay_, &RelayCommands::StateUpdate>, false,
     Needs::Connection},
    {number::Login, "Login", &Call<&CommandHandler::setup_, &SetupCommands::Login>, true, Needs::Connection},
    {number::NoAccount, "NoAccount", nullptr, false, Needs::Nothing},
    {number::Welcome, "Welcome", nullptr, false, Needs::Nothing},
    {number::UserChanges, "UserChanges", nullptr, false, Needs::Nothing},
    {number::UserChangesRequest, "UserChangesRequest",
     &Call<&CommandHandler::sync_, &SyncCommands::UserChangesRequest>, true, Needs::Connection},
    {number::UserRevision, "UserRevision", nullptr, false, Needs::Nothing},
    {number::ServerFull, "ServerFull", nullptr, false, Needs::Nothing},
    {number::LoginRefused, "LoginRefused", nullptr, false, Needs::Nothing},
    {number::ProfileUpdate, "ProfileUpdate", &Call<&CommandHandler::sync_, &SyncCommands::ProfileUpdate>,
     true, Needs::Connection},
    {number::Stage, "Stage", nullptr, false, Needs::Nothing},
    {number::ProfileFieldUpdate, "ProfileFieldUpdate",
     &Call<&CommandHandler::sync_, &SyncCommands::ProfileFieldUpdate>, true, Needs::Connection},
    // Logs "Receive JSON" itself.
    {number::JsonMessage, "JsonMessage", &Call<&CommandHandler::relay_, &RelayCommands::JsonMessage>, false,
     Needs::Connection},
    {number::JsonRelay, "JsonRelay", nullptr, false, Needs::Nothing},
    // Over TCP its endpoint is the unspecified address, so a reply would
    // reach nobody; clients use the UDP query.
    {number::StatusRequest, "StatusRequest", nullptr, false, Needs::Nothing},
};

// Scans the table in order and returns a pointer into it, valid for the whole run and not to be
// freed, or null for an unlisted number.
const CommandHandler::Entry* CommandHandler::Find(int32_t header) {
  for (const Entry& entry : Table) {
    if (entry.number == header) return &entry;
  }
  return nullptr;
}

void CommandHandler::Dispatch(const network::Command& command) {
  const Entry* entry = Find(command.Header());
  // Drops both unlisted numbers and rows without handling, such as Welcome, which are in the table
  // only by name.
  if (entry == nullptr || entry->handle == nullptr) return;
  // Keeps the session alive until the handling returns, as the handling gets only a raw pointer.
  const auto session = command.Session().lock();
  // Handling marked Needs::Connection may use its session pointer unchecked because of this line.
  // The others, such as Register and Logout, can be given null.
  if (entry->needs == Needs::Connection && !session) return;
  // The handling must stay on the left of the &&: swapped, rows that do not log, such as
  // StateUpdate, would never run. A false result or an exception leaves no receive line.
  if (entry->handle(*this, command, session.get()) && entry->logsReceive) LogInfo(ReceiveLine(command));
}

std::string CommandHandler::ReceiveLine(const network::Command& command) {
  // The size is that of the body alone: number 26 with a 5-byte body gives "Receive: 0x0000001a
  // 5byte".
  std::string line = FormatText("Receive: 0x%08x %dbyte", command.Header(), command.Body().size());
  if (auto session = command.Session().lock()) {
    line += " from ";
    line += session->GetRemoteAddress();
  }
  return line;
}

std::string CommandHandler::CommandName(int32_t header) {
  const Entry* entry = Find(header);
  // Rows without handling still give their name; an unlisted 999 becomes "Command 999".
  return entry != nullptr ? entry->name : "Command " + std::to_string(header);
}
