#include <kavora/listener/OperatorActions.h>

#include <kavora/base/Logger.h>
#include <kavora/base/MatchWildcard.h>

#include <algorithm>
#include <memory>

namespace kavora::listener {

OperatorActions::OperatorActions(boost::asio::io_context& io, const transport::SessionRegistry& registry,
                                 std::function<void()> stop)
    : registry_(registry), stop_(std::move(stop)), drainTimer_(io) {}

std::vector<OperatorActions::SessionInfo> OperatorActions::Sessions() const {
  std::vector<SessionInfo> list;
  list.reserve(registry_.Members().size());
  for (const auto& member : registry_.Members()) {
    if (!member->HoldsSocket()) continue;
    list.push_back({member->ConnectionId(), member->User(), member->RemoteAddress(),
                    member->ConnectedSince(), member->Traffic(), member->QueuedBytes()});
  }
  return list;
}

bool OperatorActions::Kick(uint64_t connectionId, const std::string& who) {
  for (const auto& member : registry_.Members()) {
    if (member->ConnectionId() != connectionId || !member->HoldsSocket()) continue;
    // Held: closing takes the member out of the registry.
    const std::shared_ptr<transport::Session> session = member;
    base::LogInfo("Kicked session %d (user %d, %s) at the request of %s", connectionId, session->User(),
            session->RemoteAddress(), who);
    session->Dismiss();
    return true;
  }
  return false;
}

int OperatorActions::CloseMatching(const std::string& pattern, const std::string& who) {
  std::vector<std::shared_ptr<transport::Session>> matching;
  for (const auto& member : registry_.Members()) {
    if (member->HoldsSocket() && base::MatchWildcard(pattern, member->RemoteAddress())) matching.push_back(member);
  }
  for (const auto& session : matching) {
    base::LogInfo("Banned session %d (user %d, %s) closed at the request of %s", session->ConnectionId(),
            session->User(), session->RemoteAddress(), who);
    session->Dismiss();
  }
  return static_cast<int>(matching.size());
}

void OperatorActions::Drain(std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  if (draining_) {
    drainDeadline_ = std::min(drainDeadline_, deadline);
    return;
  }
  draining_ = true;
  drainDeadline_ = deadline;
  // Checked on a beat rather than at once, so that the answer to whoever
  // asked still leaves when no connection is open.
  DrainTick();
}

void OperatorActions::DrainTick() {
  drainTimer_.expires_after(DrainCheckInterval);
  drainTimer_.async_wait([this](const boost::system::error_code& error) {
    if (error || drained_) return;
    if (std::chrono::steady_clock::now() >= drainDeadline_) {
      drained_ = true;
      base::LogInfo("Drain time is up with %d connections open", registry_.ConnectionCount());
      stop_();
      return;
    }
    StopIfDrained();
    if (!drained_) DrainTick();
  });
}

void OperatorActions::StopIfDrained() {
  if (!draining_ || drained_ || registry_.ConnectionCount() > 0) return;
  drained_ = true;
  base::LogInfo("Drained: no connection left");
  stop_();
}

}  // namespace kavora::listener
