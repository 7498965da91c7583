#pragma once

#include <kavora/wire/Command.h>
#include <kavora/wire/CommandNumber.h>

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kavora::transport {

class Session;

// What the command handler may do with the connections beyond the one a
// command came on: the loop it runs on, the broadcasts, and the UDP test
// datagrams of a login. The server implements it; a handler test can give
// its own. Every member is called on the loop thread, but the broadcasts,
// which also accept other threads (SessionRegistry).
class Connections {
 public:
  virtual ~Connections() = default;

  virtual boost::asio::io_context& IoContext() = 0;

  virtual void SendToAll(const wire::Command& command) = 0;
  virtual void SendToOthers(const wire::Command& command, const Session& sender) = 0;
  // Only to those whose send rate is below their limit.
  virtual void SendToOthersThrottled(const wire::Command& command, const Session& sender) = 0;
  // The command once to the first live session of each user named; returns
  // the users reached (SessionRegistry::SendToUsers).
  virtual std::size_t SendToUsers(const wire::Command& command, std::span<const wire::UserId> userIds) = 0;

  // The login's UDP test datagrams to `address`:`port`, from the status socket.
  virtual void SendTestPackets(const std::string& address, uint16_t port) = 0;
};

}  // namespace kavora::transport
