/*
 * Lists, closes and drains connections on the loop thread by walking the session registry, passing
 * over members without a socket when listing or closing. A drain can end from two sides: the
 * ticker's DrainCheck, which alone watches the deadline, and StopIfDrained, which also runs when a
 * connection closes. Whichever comes first sets drained_, so stop_ is called at most once.
 */
#include <kavora/listener/OperatorActions.h>

#include <kavora/base/Clock.h>
#include <kavora/base/Logger.h>
#include <kavora/base/LoopThread.h>
#include <kavora/base/MatchWildcard.h>

#include <algorithm>
#include <memory>

namespace kavora::listener {

OperatorActions::OperatorActions(boost::asio::io_context& io, const transport::SessionRegistry& registry,
                                 std::function<void()> stop)
    : io_(io), registry_(registry), stop_(std::move(stop)) {}

std::vector<OperatorActions::SessionInfo> OperatorActions::Sessions() const {
  base::AssertOnLoop(io_);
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
  base::AssertOnLoop(io_);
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
  base::AssertOnLoop(io_);
  // Collected first and closed afterwards, because Dismiss can take a member out of the registry
  // while the loop still walks it.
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
  base::AssertOnLoop(io_);
  const auto deadline = base::Clock::TimerNow() + within;
  if (draining_) {
    // A repeated drain can only shorten the first: with 30 s left, asking for 10 s moves the end
    // forward, asking for 60 s changes nothing.
    drainDeadline_ = std::min(drainDeadline_, deadline);
    return;
  }
  draining_ = true;
  drainDeadline_ = deadline;
  // Checked on a beat rather than at once, so that the answer to whoever
  // asked still leaves when no connection is open.
  drainTicker_.emplace(io_, DrainCheckInterval, [this] { DrainCheck(); });
}

void OperatorActions::DrainCheck() {
  if (drained_) return;
  // Looked at only on a beat, so the stop may come about 500 ms after the deadline.
  if (base::Clock::TimerNow() >= drainDeadline_) {
    drained_ = true;
    base::LogInfo("Drain time is up with %d connections open", registry_.ConnectionCount());
    stop_();
    return;
  }
  StopIfDrained();
}

void OperatorActions::StopIfDrained() {
  // Runs for closes outside a drain too, hence the first test. The closed connection must have
  // left the registry before this, or the last close goes unnoticed until the next beat.
  if (!draining_ || drained_ || registry_.ConnectionCount() > 0) return;
  drained_ = true;
  base::LogInfo("Drained: no connection left");
  stop_();
}

}  // namespace kavora::listener
