#include <kavora/transport/SessionRegistry.h>

#include <kavora/wire/Command.h>
#include <kavora/wire/Frame.h>
#include <kavora/base/RateWindow.h>
#include <kavora/base/Metrics.h>
#include <kavora/base/Clock.h>
#include <kavora/base/LoopThread.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace kavora::transport {

SessionRegistry::SessionRegistry(boost::asio::io_context& io)
    : io_(io), flusher_(boost::asio::use_service<WriteFlusher>(io)) {
  loggedAt_.reserve(BroadcastLog::MaxEntries);
  flusher_.Observe(this);
}

SessionRegistry::~SessionRegistry() {
  flusher_.StopObserving(this);
  Clear();
}

void SessionRegistry::BatchEnded(std::chrono::steady_clock::time_point at) {
  // Every entry logged before the batch began was encoded in it.
  auto& delays = base::Metrics::Instance().relayDelays;
  for (const auto logged : loggedAt_) delays.Record(at - logged);
  loggedAt_.clear();
}

void SessionRegistry::Join(std::shared_ptr<Session> session) {
  base::AssertOnLoop(io_);
  // From here on, not before: broadcasts reach the members of their time.
  session->Follow(&log_, log_.End());
  if (listed_ && logBatch_ == flusher_.Batch()) {
    session->ListBroadcasts();
    NoteListed(session->User());
  }
  sessions_.push_back(std::move(session));
}

void SessionRegistry::Admit(const std::shared_ptr<Session>& session, uint64_t connectionId,
                            std::shared_ptr<Session::Handler> handler,
                            const std::function<void(ConnectionEvent)>& deliver, std::chrono::seconds idle,
                            std::chrono::seconds login) {
  session->SetConnectionId(connectionId);
  session->SetHandler(std::move(handler));
  session->Start();
  // Joined only once started: a session that failed to start never closes
  // through its reader, so it would never leave.
  Join(session);
  deliver(ConnectionEvent::Opened(session));
  session->SetIdleTimeout(idle);
  if (login.count() > 0) session->SetLoginDeadline(login);
  session->Send(wire::build::Welcome());
}

void SessionRegistry::Leave(const Session& session) {
  base::AssertOnLoop(io_);
  std::erase_if(sessions_, [&](const std::shared_ptr<Session>& member) {
    if (member.get() != &session) return false;
    member->Follow(nullptr, 0);
    return true;
  });
}

void SessionRegistry::Clear() {
  base::AssertOnLoop(io_);
  for (const auto& session : sessions_) session->Follow(nullptr, 0);
  sessions_.clear();
}

int32_t SessionRegistry::ConnectionCount() const {
  base::AssertOnLoop(io_);
  return static_cast<int32_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& session) { return session->HoldsSocket(); }));
}

int32_t SessionRegistry::ConnectionCount(const std::string& address) const {
  base::AssertOnLoop(io_);
  return static_cast<int32_t>(std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& session) {
    return session->HoldsSocket() && session->AddressGroup() == address;
  }));
}

SessionRegistry::Load SessionRegistry::CurrentLoad() const {
  base::AssertOnLoop(io_);
  Load load;
  for (const auto& session : sessions_) {
    load.queuedWriteBytes += session->QueuedBytes();
    if (!session->IsAlive()) continue;
    ++load.connections;
    if (session->User() != 0) ++load.users;
  }
  return load;
}

std::shared_ptr<Session> SessionRegistry::LongestQueue() const {
  base::AssertOnLoop(io_);
  std::shared_ptr<Session> longest;
  for (const auto& session : sessions_) {
    if (!longest || session->QueuedBytes() > longest->QueuedBytes()) longest = session;
  }
  return longest;
}

void SessionRegistry::SendToAll(const wire::Command& command) const { Broadcast(command, BroadcastLog::Reach::All, wire::NoUser); }

void SessionRegistry::SendToOthers(const wire::Command& command, const Session& sender) const {
  Broadcast(command, BroadcastLog::Reach::Others, sender.User());
}

void SessionRegistry::SendToOthersThrottled(const wire::Command& command, const Session& sender) const {
  Broadcast(command, BroadcastLog::Reach::OthersThrottled, sender.User());
}

void SessionRegistry::Broadcast(const wire::Command& command, BroadcastLog::Reach reach, wire::UserId senderUser) const {
  if (!io_.get_executor().running_in_this_thread()) {
    // The server broadcasts only from its loop; from anywhere else the whole
    // broadcast happens there, where the members are.
    boost::asio::post(io_, [this, command, reach, senderUser] { Broadcast(command, reach, senderUser); });
    return;
  }
  // The payload is built and the clock read once: the send windows count whole seconds.
  const std::string payload = wire::EncodePayload(command.Header(), command.Body());
  const int64_t now = base::Clock::SteadySeconds();
  // A large payload: each member encodes it now, behind what it has.
  if (payload.size() > BroadcastLog::MaxPayloadBytes) {
    const bool throttled = reach == BroadcastLog::Reach::OthersThrottled;
    for (const auto& session : sessions_) {
      if (session->IsAlive() && BroadcastLog::Reaches(reach, senderUser, session->User())) {
        session->SendPayload(payload, now, throttled);
      }
    }
    return;
  }
  // Entries of an earlier batch have been encoded by every member.
  if (logBatch_ != flusher_.Batch()) {
    log_.Clear();
    logBatch_ = flusher_.Batch();
    listed_ = false;
  }
  if (!log_.Fits(payload.size())) {
    flusher_.EncodeBatches();
    log_.Clear();
    logBatch_ = flusher_.Batch();
    listed_ = false;
  }
  if (!listed_) ListMembers();
  log_.Append(payload, now, reach, senderUser);
  // A broadcast nobody receives waits for no batch: were it timed, the next
  // batch, however much later, would end its wait.
  if (ReachesListed(reach, senderUser)) {
    loggedAt_.push_back(base::Clock::TimerNow());
  }
}

void SessionRegistry::ListMembers() const {
  listed_ = true;
  listedUsers_ = ListedUsers::None;
  for (const auto& session : sessions_) {
    if (!session->IsAlive()) continue;
    session->ListBroadcasts();
    NoteListed(session->User());
  }
}

void SessionRegistry::NoteListed(wire::UserId user) const {
  if (listedUsers_ == ListedUsers::None) {
    listedUsers_ = ListedUsers::One;
    listedUser_ = user;
  } else if (listedUsers_ == ListedUsers::One && user != listedUser_) {
    listedUsers_ = ListedUsers::Several;
  }
}

bool SessionRegistry::ReachesListed(BroadcastLog::Reach reach, wire::UserId senderUser) const {
  switch (listedUsers_) {
    case ListedUsers::None:
      return false;
    case ListedUsers::One:
      return BroadcastLog::Reaches(reach, senderUser, listedUser_);
    case ListedUsers::Several:
      return true;
  }
  return true;
}

void SessionRegistry::SendToUser(const wire::Command& command, wire::UserId userId) const {
  if (!io_.get_executor().running_in_this_thread()) {
    boost::asio::post(io_, [this, command, userId] { SendToUser(command, userId); });
    return;
  }
  for (const auto& session : sessions_) {
    if (session->IsAlive() && session->User() == userId) {
      session->Send(command);
      return;
    }
  }
}

std::size_t SessionRegistry::SendToUsers(const wire::Command& command, std::span<const wire::UserId> userIds) const {
  base::AssertOnLoop(io_);
  // One walk finds every user's first session, so a long list costs a lookup
  // per entry rather than a walk.
  std::unordered_map<wire::UserId, Session*> first;
  for (const auto& session : sessions_) {
    const wire::UserId id = session->User();
    if (id != wire::NoUser && session->IsAlive()) first.emplace(id, session.get());
  }
  std::size_t reached = 0;
  for (const wire::UserId id : userIds) {
    if (reached == first.size()) break;
    const auto found = first.find(id);
    if (found == first.end() || found->second == nullptr) continue;
    found->second->Send(command);
    found->second = nullptr;
    ++reached;
  }
  return reached;
}

}  // namespace kavora::transport
