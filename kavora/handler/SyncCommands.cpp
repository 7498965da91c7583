#include <kavora/handler/SyncCommands.h>

#include <kavora/account/AccountManager.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Frame.h>
#include <kavora/transport/Connections.h>
#include <kavora/transport/Session.h>
#include <kavora/wire/Bodies.h>
#include <kavora/base/Clock.h>

#include <algorithm>
#include <string>

namespace kavora::handler {

SyncCommands::SyncCommands(transport::Connections& server, account::AccountManager& accounts, Players& players)
    : server_(server), accounts_(accounts), players_(players), owedTimer_(server.IoContext()) {}

bool SyncCommands::UserChangesRequest(const wire::Command& command, transport::Session* session) {
  const auto request = wire::UserChangesRequest::Parse(command.Body());

  if (request.since < accounts_.Revision(request.userId)) {
    std::string record = accounts_.Changes(request.userId, request.since);
    // A removal timer may take the user between the two calls.
    if (!record.empty()) session->Send(wire::build::UserChanges(std::move(record)));
  }
  return true;
}

bool SyncCommands::ProfileUpdate(const wire::Command& command, transport::Session* session) {
  const wire::UserId user = session->User();

  // A record cut short applies what came before the cut and ends the command
  // here (the store throws).
  ApplyProfile(accounts_, user, command.Body());

  const auto now = base::Clock::TimerNow();
  if (Player* player = players_.Of(*session)) {
    const auto due = player->lastUserList + player->userListWait;
    if (now >= due) {
      SendUserList(*session, *player);
    } else if (!player->userListOwed) {
      player->userListOwed = true;
      owed_.push_back(session->weak_from_this());
      if (!owedTimerArmed_ || due < owedDue_) ArmOwedTimer(due);
    }
  }
  server_.SendToOthers(wire::build::UserRevision(user, accounts_.Revision(user)), *session);
  return true;
}

std::chrono::milliseconds SyncCommands::ListWait(std::size_t bytes) {
  const auto paced = std::chrono::milliseconds(static_cast<int64_t>(bytes * 1000 / UserListBytesPerSecond));
  return std::max(MinUserListInterval, paced);
}

const SyncCommands::UserList& SyncCommands::CurrentList() {
  const uint64_t changes = accounts_.ChangeCount();
  if (changes == list_.changeCount) return list_;
  list_.payloads.clear();
  list_.sizes.clear();
  for (const auto& [id, revision] : accounts_.ListRevisions()) {
    const wire::Command listed = wire::build::UserRevision(id, revision);
    const std::string payload = wire::EncodePayload(listed.Header(), listed.Body());
    list_.payloads += payload;
    list_.sizes.push_back(static_cast<uint32_t>(payload.size()));
  }
  list_.changeCount = changes;
  return list_;
}

void SyncCommands::SendUserList(transport::Session& session, Player& player) {
  player.lastUserList = base::Clock::TimerNow();
  player.userListOwed = false;
  const UserList& list = CurrentList();
  player.userListWait = ListWait(list.payloads.size());
  session.SendPrepared(list.payloads, list.sizes);
}

void SyncCommands::ArmOwedTimer(std::chrono::steady_clock::time_point at) {
  owedTimerArmed_ = true;
  owedDue_ = at;
  owedTimer_.expires_at(at);
  owedTimer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    owedTimerArmed_ = false;
    PayOwedLists();
  });
}

void SyncCommands::PayOwedLists() {
  const auto now = base::Clock::TimerNow();
  auto next = std::chrono::steady_clock::time_point::max();
  std::erase_if(owed_, [&](const std::weak_ptr<transport::Session>& weak) {
    const auto session = weak.lock();
    Player* player = session ? players_.Find(*session) : nullptr;
    if (!player || !session->IsAlive() || !player->userListOwed) return true;
    const auto due = player->lastUserList + player->userListWait;
    if (due > now) {
      next = std::min(next, due);
      return false;
    }
    SendUserList(*session, *player);
    return true;
  });
  if (!owed_.empty()) ArmOwedTimer(next);
}

bool SyncCommands::ProfileFieldUpdate(const wire::Command& command, transport::Session* session) {
  const wire::UserId user = session->User();

  const auto update = wire::ProfileFieldUpdate::Parse(command.Body());
  const wire::Revision before = accounts_.Revision(user);
  accounts_.SetProfileField(user, update.key, update.value);
  const wire::Revision after = accounts_.Revision(user);
  if (after > before) server_.SendToAll(wire::build::UserRevision(user, after));
  return true;
}

void SyncCommands::ApplyProfile(account::AccountManager& accounts, wire::UserId user, std::string_view record) {
  while (!record.empty()) {
    const auto field = wire::ProfileField::Take(record);
    if (field.value) accounts.SetProfileField(user, field.key, *field.value);
  }
}

}  // namespace kavora::handler
