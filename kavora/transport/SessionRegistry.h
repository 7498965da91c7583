#pragma once

#include <kavora/transport/BroadcastLog.h>
#include <kavora/wire/Command.h>
#include <kavora/transport/Session.h>
#include <kavora/transport/WriteFlusher.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kavora::transport {

// The admitted sessions, in admission order: a session joins when it is
// admitted and leaves when it closes, so the members are the active
// connections. Loop thread only. A small broadcast is logged once and each
// member encodes it with the rest of its batch at the flusher's next tick;
// the time from its logging to that batch's end is the relay delay of the
// metrics.
class SessionRegistry : private WriteFlusher::BatchObserver {
 public:
  explicit SessionRegistry(boost::asio::io_context& io);
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  void Join(std::shared_ptr<Session> session);
  // Lets a new connection in, in this order: its id and handler, Start,
  // membership, the Opened event (handed to `deliver`), the idle timer
  // (`idle` 0: none) and the login deadline (`login` 0: none), Welcome.
  void Admit(const std::shared_ptr<Session>& session, uint64_t connectionId, std::shared_ptr<Session::Handler> handler,
             const std::function<void(ConnectionEvent)>& deliver, std::chrono::seconds idle,
             std::chrono::seconds login);
  void Leave(const Session& session);
  void Clear();

  int32_t Size() const { return static_cast<int32_t>(sessions_.size()); }
  // Members that still hold a socket, all or from one address.
  int32_t ConnectionCount() const;
  int32_t ConnectionCount(const std::string& address) const;

  struct Load {
    int32_t connections = 0;
    int32_t users = 0;
    std::size_t queuedWriteBytes = 0;
  };
  Load CurrentLoad() const;
  // Every member, in admission order.
  const std::vector<std::shared_ptr<Session>>& Members() const { return sessions_; }
  // The member with the most queued bytes, the first of equals; null when none.
  std::shared_ptr<Session> LongestQueue() const;

  // Broadcasts skip members that ended meanwhile. The sends belong to the
  // loop: called from another thread, one is posted to the loop whole.
  void SendToAll(const wire::Command& command) const;
  void SendToOthers(const wire::Command& command, const Session& sender) const;
  // Only to those whose send rate is below their limit.
  void SendToOthersThrottled(const wire::Command& command, const Session& sender) const;
  // To the first member bound to `userId`.
  void SendToUser(const wire::Command& command, wire::UserId userId) const;
  // The command once to the first live session of each user named, in the
  // order named; ids without a session and repeats are skipped, and the walk
  // stops once every user with a session has it. Returns the users reached.
  // Loop thread only, unlike the sends above.
  std::size_t SendToUsers(const wire::Command& command, std::span<const wire::UserId> userIds) const;

 private:
  void Broadcast(const wire::Command& command, BroadcastLog::Reach reach, wire::UserId senderUser) const;
  // The log's entries were encoded in the batch that ended `at`.
  void BatchEnded(std::chrono::steady_clock::time_point at) override;
  // The members encode the log at the next tick.
  void ListMembers() const;

  boost::asio::io_context& io_;
  WriteFlusher& flusher_;
  std::vector<std::shared_ptr<Session>> sessions_;
  // Written by const broadcasts: the members' frames, not the membership.
  mutable BroadcastLog log_;
  // When each of the log's entries was logged, until their batch ends (at
  // most MaxEntries: a full log ends one).
  mutable std::vector<std::chrono::steady_clock::time_point> loggedAt_;
  // The flusher's batch that the log's entries and the members' listing belong to.
  mutable uint64_t logBatch_ = 0;
  mutable bool listed_ = false;
  // The users of the members listed for the log's batch, as far as a
  // broadcast's reach needs them: none listed, the one user of them all, or
  // several. A broadcast that reaches none of them has no delay.
  enum class ListedUsers : uint8_t { None, One, Several };
  mutable ListedUsers listedUsers_ = ListedUsers::None;
  mutable wire::UserId listedUser_ = wire::NoUser;
  void NoteListed(wire::UserId user) const;
  bool ReachesListed(BroadcastLog::Reach reach, wire::UserId senderUser) const;
};

}  // namespace kavora::transport
