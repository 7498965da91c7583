/*
 * Keeps the clients' view of the users in step through revision numbers. Profile commands write
 * fields to the account store and announce a UserRevision; a client that is behind answers with
 * UserChangesRequest and gets what changed since the revision it names. The command handlers use
 * their session pointer unchecked, so they must be called with a live session.
 */
#include "handler/SyncCommands.h"

#include "account/AccountManager.h"
#include "network/Server.h"
#include "network/Session.h"
#include "network/Wire.h"

#include <string>

SyncCommands::SyncCommands(network::Server& server, AccountManager& accounts)
    : server_(server), accounts_(accounts) {}

bool SyncCommands::UserChangesRequest(const network::Command& command, network::Session* session) {
  const auto request = network::wire::UserChangesRequest::Parse(command.Body());

  // With the user at revision 6, a request since 4 gets a record, while one since 6 gets no reply.
  if (request.since < accounts_.GetRevision(request.userId)) {
    std::string record = accounts_.GetChanges(request.userId, request.since);
    // A removal timer may take the user between the two calls.
    if (!record.empty()) session->Send(network::build::UserChanges(std::move(record)));
  }
  return true;
}

bool SyncCommands::ProfileUpdate(const network::Command& command, network::Session* session) {
  const UserId user = session->GetUserId();

  // A record cut short applies what came before the cut and ends the command
  // here (the store throws).
  if (user == network::NoUser) {
    // Nothing is stored for a session without a user, but the revision list below is still sent.
    RefuseProfile(*session, command.Body());
  } else {
    ApplyProfile(accounts_, user, command.Body());
  }

  // The sender gets the revision of every listed user, the others only that of this one.
  for (const UserId listed : accounts_.ListUsers()) {
    session->Send(network::build::UserRevision(listed, accounts_.GetRevision(listed)));
  }
  server_.SendToOthers(network::build::UserRevision(user, accounts_.GetRevision(user)), command.Session());
  return true;
}

bool SyncCommands::ProfileFieldUpdate(const network::Command& command, network::Session* session) {
  const UserId user = session->GetUserId();

  // Parsed before the user is checked, so a malformed body throws for unbound sessions too.
  const auto update = network::wire::ProfileFieldUpdate::Parse(command.Body());
  if (user == network::NoUser) {
    if (AccountManager::AcceptsProfileValue(update.key, update.value)) session->ReportError(InvalidSession);
    return true;
  }

  const Revision before = accounts_.GetRevision(user);
  accounts_.SetProfileField(user, update.key, update.value);
  const Revision after = accounts_.GetRevision(user);
  // Storing an equal value leaves the revision alone, so nothing is sent; a rise from 5 to 6 goes
  // to everyone, the sender included.
  if (after > before) server_.SendToAll(network::build::UserRevision(user, after));
  return true;
}

// Walks the record as ApplyProfile does but stores nothing, reporting one error for each field
// that would have been accepted.
void SyncCommands::RefuseProfile(network::Session& session, std::string_view record) {
  while (!record.empty()) {
    const auto field = network::wire::ProfileField::Take(record);
    if (field.value && AccountManager::AcceptsProfileValue(field.key, *field.value)) {
      session.ReportError(InvalidSession);
    }
  }
}

void SyncCommands::ApplyProfile(AccountManager& accounts, UserId user, std::string_view record) {
  while (!record.empty()) {
    // Take cuts the field off the front of the local view, which is what ends the loop. A name of
    // 3 bytes uses 9: 2 for the key, 4 for the length, 3 for the text. A key that carries no value
    // uses 2 and is skipped.
    const auto field = network::wire::ProfileField::Take(record);
    if (field.value) accounts.SetProfileField(user, field.key, *field.value);
  }
}
