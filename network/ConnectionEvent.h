#pragma once

#include <kavora/wire/Command.h>
#include <kavora/wire/CommandNumber.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace kavora::network {

class Session;

// What a connection tells its handler, in this order: opened once, any
// number of commands, closed once.
struct ConnectionEvent {
  enum class Kind { Opened, Command, Closed };

  static ConnectionEvent Opened(std::weak_ptr<network::Session> session) {
    return {Kind::Opened, std::move(session), wire::Command(0, {}), 0};
  }
  static ConnectionEvent Received(wire::Command command) {
    auto session = command.Session();
    return {Kind::Command, std::move(session), std::move(command), 0};
  }
  static ConnectionEvent Closed(std::weak_ptr<network::Session> session, wire::UserId userId) {
    return {Kind::Closed, std::move(session), wire::Command(0, {}), userId};
  }

  Kind kind;
  std::weak_ptr<network::Session> session;
  // Kind::Command: the decoded command.
  wire::Command command;
  // Kind::Closed: the user bound to the connection when it closed, 0 for none.
  wire::UserId userId;
};

}  // namespace kavora::network
