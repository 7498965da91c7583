#pragma once

#include "network/Command.h"
#include "network/Session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network {

// The admitted sessions, in admission order: a session joins when it is
// admitted and leaves when it closes, so the members are the active
// connections. Loop thread only.
class SessionRegistry {
 public:
  void Join(std::shared_ptr<Session> session);
  void Leave(const Session& session);
  void Clear() { sessions_.clear(); }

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
  // The member with the most queued bytes, the first of equals; null when none.
  std::shared_ptr<Session> LongestQueue() const;

  // Broadcasts skip members that ended meanwhile.
  void SendToAll(const Command& command) const;
  void SendToOthers(const Command& command, const Session& sender) const;
  // Only to those whose send rate is below their limit.
  void SendToOthersThrottled(const Command& command, const Session& sender) const;
  // To the first member bound to `userId`.
  void SendToUser(const Command& command, uint32_t userId) const;

 private:
  std::vector<std::shared_ptr<Session>> sessions_;
};

}  // namespace network
