#include <kavora/handler/Players.h>

#include <kavora/network/Session.h>

namespace kavora::handler {

Player* Players::Of(const network::Session& session) {
  if (!session.IsAlive()) return nullptr;
  return &players_[session.weak_from_this()];
}

Player* Players::Find(const network::Session& session) {
  const auto found = players_.find(session.weak_from_this());
  return found == players_.end() ? nullptr : &found->second;
}

void Players::Drop(const network::Session& session) { players_.erase(session.weak_from_this()); }

void Players::MarkLoginStep(network::Session& session, bool Player::*step) {
  Player* player = Of(session);
  if (player == nullptr) return;
  player->*step = true;
  if (player->keyAccepted && player->stageRequested) session.CompleteLogin();
}

}  // namespace kavora::handler
