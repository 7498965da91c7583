#include "handler/RelayCommands.h"

#include "handler/JsonRecipients.h"
#include "network/Encoding.h"
#include "network/Server.h"
#include "network/Session.h"
#include "server/Logger.h"

#include <ctime>
#include <stdexcept>
#include <unordered_set>
#include <vector>

RelayCommands::RelayCommands(network::Server& server) : server_(server) {}

void RelayCommands::StateUpdate(const network::Command& command) {
  auto session = command.Session().lock();
  if (!session) return;

  uint16_t a = 0, b = 0, c = 0;
  uint8_t d = 0, e = 0;
  network::Decode(command.Body(), a, b, c, d, e);

  const auto user = static_cast<uint32_t>(session->GetUserId());
  server_.SendToOthersThrottled(network::build::UserState(user, a, b, c, d, e), command.Session());
}

void RelayCommands::JsonMessage(const network::Command& command) {
  auto session = command.Session().lock();
  if (!session) return;

  const auto user = static_cast<uint32_t>(session->GetUserId());
  if (user == 0) {
    LogError("Invalid session id");
    return;
  }

  const std::string& text = command.Body();
  // Throws before anything is sent, also for a bad recipient after good ones.
  const std::vector<uint32_t> recipients = JsonRecipients::Parse(text);

  const network::Command relay =
      network::build::JsonRelay(ServerJson(user, std::chrono::system_clock::now()), text);
  if (recipients.empty()) {
    server_.SendToAll(relay);
  } else {
    // A user named twice still gets one copy: repeats must not multiply the work.
    std::unordered_set<uint32_t> reached;
    for (const uint32_t recipient : recipients) {
      // No user has id 0; sessions "bound" to it are the ones not logged in,
      // which must not receive a private message.
      if (recipient != 0 && reached.insert(recipient).second) server_.SendToUser(relay, recipient);
    }
  }
  LogInfo("Receive JSON: %s", text);
}

std::string RelayCommands::ServerJson(uint32_t user, std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) throw std::runtime_error("could not convert the time to UTC");
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  return FormatText("{\"id\":\"%d\",\"time\":\"%s\"}", user, stamp);
}
