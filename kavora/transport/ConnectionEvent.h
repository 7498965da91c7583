#pragma once

#include <kavora/wire/Command.h>
#include <kavora/wire/CommandNumber.h>

#include <memory>
#include <utility>

namespace kavora::transport {

class Session;

// What a connection tells its handler, in this order: opened once, any
// number of commands, closed once. The connection travels beside the
// command, which is a plain wire value.
struct ConnectionEvent {
  enum class Kind { Opened, Command, Closed };

  static ConnectionEvent Opened(std::weak_ptr<Session> session) {
    return {Kind::Opened, std::move(session), wire::Command(0, {}), wire::NoUser};
  }
  static ConnectionEvent Received(std::weak_ptr<Session> session, wire::Command command) {
    return {Kind::Command, std::move(session), std::move(command), wire::NoUser};
  }
  static ConnectionEvent Closed(std::weak_ptr<Session> session, wire::UserId userId) {
    return {Kind::Closed, std::move(session), wire::Command(0, {}), userId};
  }

  Kind kind;
  std::weak_ptr<Session> session;
  // Kind::Command: the decoded command.
  wire::Command command;
  // Kind::Closed: the user bound to the connection when it closed, NoUser for none.
  wire::UserId userId;
};

}  // namespace kavora::transport
