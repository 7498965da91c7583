#include <kavora/handler/Players.h>

#include <kavora/network/Session.h>

namespace kavora::handler {

Player* Players::Of(const network::Session& session) {
  if (!session.IsAlive()) return nullptr;
  const auto [found, made] = players_.try_emplace(&session);
  Record& record = found->second;
  if (made || record.owner.expired()) record = Record{session.weak_from_this(), Player{}};
  return &record.player;
}

Player* Players::Find(const network::Session& session) {
  const auto found = players_.find(&session);
  if (found == players_.end() || found->second.owner.expired()) return nullptr;
  return &found->second.player;
}

void Players::Drop(const network::Session& session) { players_.erase(&session); }

void Players::MarkLoginStep(network::Session& session, bool Player::*step) {
  Player* player = Of(session);
  if (player == nullptr) return;
  player->*step = true;
  if (player->keyAccepted && player->stageRequested) session.CompleteLogin();
}

}  // namespace kavora::handler
