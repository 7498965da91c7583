#include <kavora/handler/RelayCommands.h>

#include <kavora/base/Clock.h>
#include <kavora/base/Logger.h>
#include <kavora/base/TimeText.h>
#include <kavora/handler/JsonRecipients.h>
#include <kavora/transport/Connections.h>
#include <kavora/transport/Session.h>
#include <kavora/wire/Bodies.h>

#include <stdexcept>
#include <vector>

namespace kavora::handler {

RelayCommands::RelayCommands(transport::Connections& server) : server_(server) {}

bool RelayCommands::StateUpdate(const wire::Command& command, transport::Session* session) {

  const auto state = wire::StateUpdate::Parse(command.Body());

  const wire::UserId user = session->User();
  server_.SendToOthersThrottled(wire::build::UserState(user, state.a, state.b, state.c, state.d, state.e),
                                *session);
  return true;
}

bool RelayCommands::JsonMessage(const wire::Command& command, transport::Session* session) {

  const wire::UserId user = session->User();
  if (user == 0) {
    session->ReportError("Invalid session id");
    return false;
  }

  const std::string& text = command.Body();
  // Throws before anything is sent, also for a bad recipient after good ones.
  const std::vector<wire::UserId> recipients = JsonRecipients::Parse(text);

  const wire::Command relay =
      wire::build::JsonRelay(ServerJson(user, base::Clock::WallNow()), text);
  if (recipients.empty()) {
    server_.SendToAll(relay);
    session->ReportInfo(base::FormatText("Receive JSON: %s", text));
    return true;
  }
  // A user named twice still gets one copy, and ids nobody holds cost a
  // lookup each: repeats and made-up ids must not multiply the work. No user
  // has id 0, so the connections without one never receive it.
  const std::size_t reached = server_.SendToUsers(relay, recipients);
  // A private message's text stays out of the log.
  session->ReportInfo(base::FormatText("Receive JSON: private message of %d bytes to %d users", text.size(), reached));
  return true;
}

std::string RelayCommands::ServerJson(wire::UserId user, std::chrono::system_clock::time_point time) {
  const auto stamp = base::UtcText(std::chrono::system_clock::to_time_t(time));
  if (!stamp) throw std::runtime_error("could not convert the time to UTC");
  return base::FormatText("{\"id\":\"%d\",\"time\":\"%s\"}", user, *stamp);
}

}  // namespace kavora::handler
