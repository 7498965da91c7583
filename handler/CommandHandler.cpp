#include "handler/CommandHandler.h"

#include "network/CommandNumber.h"
#include "network/Encoding.h"
#include "network/Session.h"
#include "server/Logger.h"

#include <exception>

CommandHandler::CommandHandler(network::Server& server, AccountManager& accounts, Signature& signature,
                               const Config& config)
    : setup_(server, accounts, signature, config),
      sync_(server, accounts),
      relay_(server) {}

void CommandHandler::operator()(network::Command command) {
  // One faulty command must never reach the run loop: it ends here, logged.
  try {
    Dispatch(command);
  } catch (const network::MalformedBody& error) {
    ReportError(command, CommandName(command.Header()) + ": " + error.what());
  } catch (const std::exception& error) {
    ReportError(command, error.what());
  } catch (...) {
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

void CommandHandler::Dispatch(const network::Command& command) {
  namespace number = network::number;
  switch (command.Header()) {
    case number::Logout:
      setup_.Logout(command);
      break;
    case number::StageRequest:
      setup_.StageRequest(command);
      break;
    case number::Register:
      setup_.Register(command);
      break;
    case number::StateUpdate:
      relay_.StateUpdate(command);
      break;
    case number::Login:
      setup_.Login(command);
      break;
    case number::UserChangesRequest:
      sync_.UserChangesRequest(command);
      break;
    case number::ProfileUpdate:
      sync_.ProfileUpdate(command);
      break;
    case number::ProfileFieldUpdate:
      sync_.ProfileFieldUpdate(command);
      break;
    case number::JsonMessage:
      relay_.JsonMessage(command);
      break;
    case number::StatusRequest:
      // Over TCP its endpoint is the unspecified address, so a reply would
      // reach nobody; clients use the UDP query.
      break;
    default:
      break;
  }
}

std::string CommandHandler::ReceiveLine(const network::Command& command) {
  std::string line = FormatText("Receive: 0x%08x %dbyte", command.Header(), command.Body().size());
  if (auto session = command.Session().lock()) {
    line += " from ";
    line += session->GetRemoteAddress();
  }
  return line;
}

std::string CommandHandler::CommandName(int32_t header) {
  namespace number = network::number;
  switch (header) {
    case number::Logout: return "Logout";
    case number::StageRequest: return "StageRequest";
    case number::CipherOn: return "CipherOn";
    case number::Register: return "Register";
    case number::LoginAccepted: return "LoginAccepted";
    case number::UserState: return "UserState";
    case number::StateUpdate: return "StateUpdate";
    case number::Login: return "Login";
    case number::NoAccount: return "NoAccount";
    case number::Welcome: return "Welcome";
    case number::UserChanges: return "UserChanges";
    case number::UserChangesRequest: return "UserChangesRequest";
    case number::UserRevision: return "UserRevision";
    case number::ServerFull: return "ServerFull";
    case number::LoginRefused: return "LoginRefused";
    case number::ProfileUpdate: return "ProfileUpdate";
    case number::Stage: return "Stage";
    case number::ProfileFieldUpdate: return "ProfileFieldUpdate";
    case number::JsonMessage: return "JsonMessage";
    case number::JsonRelay: return "JsonRelay";
    case number::StatusRequest: return "StatusRequest";
    default: return "Command " + std::to_string(header);
  }
}
