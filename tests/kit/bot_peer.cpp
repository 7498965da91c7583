// The second client of the example runs: it talks to a running chat bot and
// checks each of its answers.
//   kit-bot-peer PORT BOT_NAME
// Exit status 0 when the bot behaved, 1 (with the reason) when not.
#include <kavora/client/ChangeRecord.h>
#include <kavora/client/Client.h>
#include <kavora/client/ProfileRecord.h>
#include <kavora/wire/CommandNumber.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

using namespace kavora::wire;
using namespace kavora::client;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Limits each wait on its own, not the whole run: every lookup or answer starts again with a full
// ten seconds.
constexpr auto Wait = 10s;

// Being noreturn lets FindUser and NextRelayFrom end in a call to it without returning a value.
// std::exit does not unwind the stack, so the Client in main is neither closed nor destroyed on
// this path.
[[noreturn]] void Fail(const std::string& why) {
  std::cout << "FAIL: " << why << std::endl;
  std::exit(1);
}

// The user id whose profile carries this name, from the revision list that an
// empty ProfileUpdate returns.
uint32_t FindUser(kavora::client::Client& client, const std::string& name) {
  client.ProfileUpdate(kavora::client::ProfileRecord());
  auto deadline = Clock::now() + Wait;
  while (Clock::now() < deadline) {
    // A short wait, so that the deadline is looked at again even when nothing arrives.
    auto command = client.Receive(100ms);
    if (!command) continue;
    if (command->header == number::UserRevision) {
      auto revision = kavora::client::UserRevisionMsg::Parse(command->body);
      // Revision 0 asks for the full record, which includes the name. The loop does not wait for
      // the reply here; replies carry their user id and may come in any order. A revision
      // announced later is looked up the same way, so a bot that takes its name late is still
      // found.
      if (revision.userId != client.User()) client.UserChangesRequest(revision.userId, 0);
    } else if (command->header == number::UserChanges) {
      auto changes = kavora::client::ChangeRecord::Parse(command->body);
      if (changes.name == name) return changes.userId;
    }
  }
  Fail("no user named " + name);
}

// The next JsonRelay sent by `from`; other commands are dropped.
kavora::client::JsonRelayMsg NextRelayFrom(kavora::client::Client& client, uint32_t from) {
  // The closing quote is part of the prefix, so that user 7 does not match a message from user 70.
  std::string prefix = "{\"id\":\"" + std::to_string(from) + "\"";
  auto deadline = Clock::now() + Wait;
  while (Clock::now() < deadline) {
    auto relay = kavora::client::JsonRelayMsg::Parse(client.Expect(number::JsonRelay, Wait).body);
    if (relay.serverJson.starts_with(prefix)) return relay;
  }
  Fail("no message from user " + std::to_string(from));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kit-bot-peer PORT BOT_NAME\n";
    // Status 2 keeps a wrong call apart from a bot that failed a check.
    return 2;
  }
  std::string botName = argv[2];
  try {
    kavora::client::Client client;
    client.Connect("127.0.0.1", static_cast<uint16_t>(std::stoi(argv[1])));
    uint32_t me = client.LoginSequence();
    // The name has to be set before the ping, since the expected answer greets "alice".
    client.ProfileUpdate(kavora::client::ProfileRecord().Name("alice"));
    uint32_t bot = FindUser(client, botName);
    std::cout << "peer: user " << me << " found " << botName << " as user " << bot << std::endl;

    // A message for somebody else goes unanswered: the first answer is the one to "ping".
    client.JsonMessage("{\"to\":\"somebody else\",\"text\":\"not for the bot\"}");
    std::string ping = "{\"to\":\"" + botName + "\",\"text\":\"ping\"}";
    client.JsonMessage(ping);
    std::cout << "peer sends " << ping << std::endl;
    auto answer = NextRelayFrom(client, bot);
    std::cout << "peer receives " << answer.serverJson << " " << answer.clientJson << std::endl;
    // Compared as text, so the order of the members and the lack of spaces count too. For user 2
    // and a bot named echo it is {"private":[2],"from":"echo","text":"hello alice, you said:
    // ping"}.
    std::string expected = "{\"private\":[" + std::to_string(me) + "],\"from\":\"" + botName +
                           "\",\"text\":\"hello alice, you said: ping\"}";
    if (answer.clientJson != expected) Fail("answer is " + answer.clientJson + ", not " + expected);

    // Five different values, so that a relay which swaps two of them is noticed.
    client.StateUpdate(1, 2, 3, 4, 5);
    std::cout << "peer sends StateUpdate 1 2 3 4 5" << std::endl;
    auto deadline = Clock::now() + Wait;
    std::optional<kavora::client::UserStateMsg> relayed;
    while (!relayed && Clock::now() < deadline) {
      auto state = kavora::client::UserStateMsg::Parse(client.Expect(number::UserState, Wait).body);
      // States of other users are passed over; relayed stays empty until the bot's own arrives.
      if (state.userId == bot) relayed = state;
    }
    // The test for an empty relayed comes first, as the fields may not be read after a timeout.
    if (!relayed || relayed->a != 1 || relayed->b != 2 || relayed->c != 3 || relayed->d != 4 || relayed->e != 5) {
      Fail("the bot did not relay the state 1 2 3 4 5");
    }
    std::cout << "peer receives UserState of user " << bot << ": 1 2 3 4 5" << std::endl;

    client.JsonMessage("{\"to\":\"" + botName + "\",\"text\":\"quit\"}");
    auto bye = NextRelayFrom(client, bot);
    std::cout << "peer receives " << bye.clientJson << std::endl;
    // Looks for the text member alone, unlike the ping answer, which must match in full.
    if (bye.clientJson.find("\"text\":\"bye\"") == std::string::npos) Fail("no goodbye: " + bye.clientJson);
    client.Close();
  } catch (const kavora::client::ClientError& e) {
    Fail(e.what());
  }
  std::cout << "peer: the bot answered, relayed and said goodbye" << std::endl;
  return 0;
}
