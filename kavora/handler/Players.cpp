#include <kavora/handler/Players.h>

#include <kavora/transport/Session.h>

namespace kavora::handler {

Player* Players::Of(const transport::Session& session) {
  if (!session.IsAlive()) return nullptr;
  const auto [found, made] = players_.try_emplace(&session);
  Record& record = found->second;
  if (made || record.owner.expired()) record = Record{session.weak_from_this(), Player{}};
  return &record.player;
}

Player* Players::Find(const transport::Session& session) {
  const auto found = players_.find(&session);
  if (found == players_.end() || found->second.owner.expired()) return nullptr;
  return &found->second.player;
}

void Players::Drop(const transport::Session& session) { players_.erase(&session); }

void Players::MarkLoginStep(transport::Session& session, bool Player::*step) {
  Player* player = Of(session);
  if (player == nullptr) return;
  player->*step = true;
  if (player->keyAccepted && player->stageRequested) session.CompleteLogin();
}

}  // namespace kavora::handler
