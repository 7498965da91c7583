#pragma once

#include <kavora/wire/Command.h>

#include <chrono>
#include <string>

namespace kavora::transport {
class Connections;
class Session;
}  // namespace kavora::transport

namespace kavora::handler {

// State and message relay: StateUpdate and JsonMessage.
class RelayCommands {
 public:
  explicit RelayCommands(transport::Connections& server);

  // Each returns true when the command went through.
  bool StateUpdate(const wire::Command& command, transport::Session* session);
  bool JsonMessage(const wire::Command& command, transport::Session* session);

  // {"id":"<user>","time":"YYYY-MM-DDTHH:MM:SS"}, the time in UTC.
  static std::string ServerJson(wire::UserId user, std::chrono::system_clock::time_point time);

 private:
  transport::Connections& server_;
};

}  // namespace kavora::handler
