#pragma once

#include <kavora/handler/CommandHold.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace kavora::transport {
class Session;
}  // namespace kavora::transport

namespace kavora::handler {

// What the handler keeps of the player on one connection. The user the
// connection is bound to stays with the connection: the relay judges every
// broadcast's reach by it.
struct Player {
  // The UDP port the last Login named; 0 before one.
  uint16_t udpPort = 0;
  // Commands that wait while the login is finished off the loop.
  CommandHold hold;
  // The login is complete once a valid key was accepted (LoginAccepted went
  // out) and the stage was requested, in either order.
  bool keyAccepted = false;
  bool stageRequested = false;
  // When the connection last got the whole user list, how long it waits
  // for the next (SyncCommands::ListWait), and whether one is owed to it.
  std::chrono::steady_clock::time_point lastUserList{};
  std::chrono::milliseconds userListWait{0};
  bool userListOwed = false;
};

// One Player per open connection: made at its first need and dropped with
// the connection's Closed event, so there are never more than connections.
// Loop thread only.
class Players {
 public:
  // The record of an open connection; null once it has ended, so that
  // nothing is kept for a connection that will never close again.
  Player* Of(const transport::Session& session);
  // The record if there is one, without making it.
  Player* Find(const transport::Session& session);
  void Drop(const transport::Session& session);
  std::size_t Size() const { return players_.size(); }

  // Marks one step of the login (`step` is &Player::keyAccepted or
  // &Player::stageRequested); with both, the connection's login deadline is
  // over and its idle time counts.
  void MarkLoginStep(transport::Session& session, bool Player::*step);

 private:
  // Looked up by the connection's address, once per received command. The
  // owner held beside each record keeps a connection made by make_shared
  // from being freed while its record lasts, so no new connection can take
  // that address meanwhile; should one still meet an old record there, the
  // expired owner tells, and the record is not its own.
  struct Record {
    std::weak_ptr<const transport::Session> owner;
    Player player;
  };
  std::unordered_map<const transport::Session*, Record> players_;
};

}  // namespace kavora::handler
