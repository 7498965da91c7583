#include "network/SessionRegistry.h"

#include "network/Fanout.h"

#include <algorithm>
#include <utility>

namespace network {

void SessionRegistry::Join(std::shared_ptr<Session> session) { sessions_.push_back(std::move(session)); }

void SessionRegistry::Leave(const Session& session) {
  std::erase_if(sessions_, [&](const std::shared_ptr<Session>& member) { return member.get() == &session; });
}

int32_t SessionRegistry::ConnectionCount() const {
  return static_cast<int32_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& session) { return session->HoldsSocket(); }));
}

int32_t SessionRegistry::ConnectionCount(const std::string& address) const {
  return static_cast<int32_t>(std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& session) {
    return session->HoldsSocket() && session->GetRemoteAddress() == address;
  }));
}

SessionRegistry::Load SessionRegistry::CurrentLoad() const {
  Load load;
  for (const auto& session : sessions_) {
    // Counted before the alive check: a dead member still holding 500 bytes adds them to the load,
    // but is no connection or user.
    load.queuedWriteBytes += session->QueuedBytes();
    if (!session->IsAlive()) continue;
    ++load.connections;
    if (session->GetUserId() != 0) ++load.users;
  }
  return load;
}

// Null without members; on a tie the earliest joined wins.
std::shared_ptr<Session> SessionRegistry::LongestQueue() const {
  std::shared_ptr<Session> longest;
  for (const auto& session : sessions_) {
    if (!longest || session->QueuedBytes() > longest->QueuedBytes()) longest = session;
  }
  return longest;
}

void SessionRegistry::SendToAll(const Command& command) const {
  Fanout fanout(command);
  for (const auto& session : sessions_) {
    if (session->IsAlive()) fanout.To(*session);
  }
}

void SessionRegistry::SendToOthers(const Command& command, const Session& sender) const {
  Fanout fanout(command);
  for (const auto& session : sessions_) {
    if (session->IsAlive() && session->DiffersFrom(sender)) fanout.To(*session);
  }
}

void SessionRegistry::SendToOthersThrottled(const Command& command, const Session& sender) const {
  Fanout fanout(command);
  for (const auto& session : sessions_) {
    if (session->IsAlive() && session->DiffersFrom(sender)) fanout.ToThrottled(*session);
  }
}

void SessionRegistry::SendToUser(const Command& command, uint32_t userId) const {
  for (const auto& session : sessions_) {
    if (session->IsAlive() && static_cast<uint32_t>(session->GetUserId()) == userId) {
      session->Send(command);
      return;
    }
  }
}

}  // namespace network
