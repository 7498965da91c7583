// kavora-chat-bot: a complete client of a Kavora server. It logs in, sets its
// profile, learns the other users' names, answers public JSON messages
// addressed to it ({"to":"NAME","text":"..."}) with a private reply, and
// relays the state of the others as its own.
//
//   kavora-chat-bot [--host HOST] [--port PORT] [--name NAME] [--seconds S]
//                   [--server-key FILE]
//
// With --server-key it logs in only to the server whose public key FILE holds
// (the "<signing_key_file>.pub" its operator hands out, or the PEM text of
// "kavora-server --public-key").
// It stops after S seconds (default 60), when it is told "quit", or when the
// server closes the connection (exit status 1).
#include <kavora/client/ChangeRecord.h>
#include <kavora/client/Client.h>
#include <kavora/client/ProfileRecord.h>
#include <kavora/wire/CommandNumber.h>

#include <boost/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

using namespace kavora::wire;

using namespace std::chrono_literals;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 39390;
  std::string name = "bot";
  int seconds = 60;
  std::string serverKeyFile;
};

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i], value = argv[i + 1];
    bool ok = true;
    if (flag == "--host") options.host = value;
    else if (flag == "--port") ok = ParseNumber(value, options.port) && options.port != 0;
    else if (flag == "--name") options.name = value;
    else if (flag == "--seconds") ok = ParseNumber(value, options.seconds) && options.seconds > 0;
    else if (flag == "--server-key") options.serverKeyFile = value;
    else ok = false;
    if (!ok) return std::nullopt;
  }
  if (argc % 2 == 0) return std::nullopt;
  return options;
}

// How long an answer waits for the profile of its addressee.
constexpr auto NameWait = 2s;

class ChatBot {
 public:
  explicit ChatBot(Options options) : options_(std::move(options)) {}

  int Run() {
    if (!options_.serverKeyFile.empty()) client_.PinServerKey(kavora::client::ReadServerKeyFile(options_.serverKeyFile));
    client_.Connect(options_.host, options_.port);
    me_ = client_.LoginSequence();
    std::cout << "logged in as user " << me_ << " on " << client_.Stage() << std::endl;
    // Setting the profile also brings every user's revision.
    client_.ProfileUpdate(kavora::client::ProfileRecord().Name(options_.name).Text("Ask me: {\"to\":\"" +
                                                                              options_.name + "\"}"));

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options_.seconds);
    try {
      while (!quit_ && std::chrono::steady_clock::now() < deadline) {
        if (auto command = client_.Receive(100ms)) Handle(*command);
      }
    } catch (const kavora::client::ConnectionClosed&) {
      std::cout << "the server closed the connection" << std::endl;
      return 1;
    }
    client_.Logout(me_);
    client_.Close();
    std::cout << "logged out" << std::endl;
    return 0;
  }

 private:
  struct State {
    uint16_t a, b, c;
    uint8_t d, e;
    bool operator==(const State&) const = default;
  };

  // A reply this client cannot read is reported and skipped.
  void Handle(const kavora::client::Received& command) {
    try {
      Dispatch(command);
    } catch (const kavora::client::ConnectionClosed&) {
      throw;
    } catch (const kavora::client::ClientError& e) {
      std::cout << "skipped command " << command.header << ": " << e.what() << std::endl;
    }
  }

  void Dispatch(const kavora::client::Received& command) {
    switch (command.header) {
      case number::UserRevision: OnRevision(kavora::client::UserRevisionMsg::Parse(command.body)); break;
      case number::UserChanges: OnChanges(kavora::client::ChangeRecord::Parse(command.body)); break;
      case number::UserState: OnState(kavora::client::UserStateMsg::Parse(command.body)); break;
      case number::JsonRelay: OnJson(kavora::client::JsonRelayMsg::Parse(command.body)); break;
      default: break;
    }
  }

  // Ask for what changed since the revision we hold.
  void OnRevision(const kavora::client::UserRevisionMsg& revision) {
    if (revision.userId == me_ || revision.userId == 0) return;
    if (revision.revision > revisions_[revision.userId]) {
      client_.UserChangesRequest(revision.userId, revisions_[revision.userId]);
    }
  }

  void OnChanges(const kavora::client::ChangeRecord& changes) {
    revisions_[changes.userId] = changes.revision;
    if (changes.name) names_[changes.userId] = *changes.name;
    if (changes.online && *changes.online == 0) {
      std::cout << NameOf(changes.userId) << " went offline" << std::endl;
    }
  }

  // Mirror the others' state; an unchanged state is not sent again, so two
  // bots do not echo each other for ever.
  void OnState(const kavora::client::UserStateMsg& update) {
    if (update.userId == me_) return;
    State state{update.a, update.b, update.c, update.d, update.e};
    if (lastRelayed_ == state) return;
    lastRelayed_ = state;
    client_.StateUpdate(state.a, state.b, state.c, state.d, state.e);
    std::cout << "relayed the state of " << NameOf(update.userId) << ": " << state.a << " " << state.b << " "
              << state.c << " " << int(state.d) << " " << int(state.e) << std::endl;
  }

  void OnJson(const kavora::client::JsonRelayMsg& relay) {
    boost::system::error_code ec;
    auto header = boost::json::parse(relay.serverJson, ec);
    if (ec || !header.is_object() || !header.as_object().contains("id")) return;
    uint32_t sender = 0;
    if (!ParseNumber(std::string_view(header.at("id").as_string()), sender) || sender == me_) return;

    auto message = boost::json::parse(relay.clientJson, ec);
    if (ec || !message.is_object()) return;
    const auto& object = message.as_object();
    // Only public messages addressed to this bot by name.
    if (object.contains("private")) return;
    auto to = object.if_contains("to");
    if (!to || !to->is_string() || to->as_string() != options_.name) return;
    std::string text;
    if (auto t = object.if_contains("text"); t && t->is_string()) text = t->as_string().c_str();

    if (!names_.contains(sender)) LearnName(sender);
    std::string reply = text == "quit" ? "bye" : "hello " + NameOf(sender) + ", you said: " + text;
    boost::json::object answer{{"private", boost::json::array{sender}}, {"from", options_.name}, {"text", reply}};
    client_.JsonMessage(boost::json::serialize(answer));
    std::cout << NameOf(sender) << " said \"" << text << "\"; answered \"" << reply << "\"" << std::endl;
    if (text == "quit") quit_ = true;
  }

  // A message can overtake the profile of a user who just set it: ask for the
  // profile and wait a moment for it, leaving other commands for Receive.
  void LearnName(uint32_t userId) {
    client_.UserChangesRequest(userId, 0);
    auto deadline = std::chrono::steady_clock::now() + NameWait;
    try {
      while (!names_.contains(userId) && std::chrono::steady_clock::now() < deadline) {
        OnChanges(kavora::client::ChangeRecord::Parse(client_.Expect(number::UserChanges, NameWait).body));
      }
    } catch (const kavora::client::ConnectionClosed&) {
      throw;
    } catch (const kavora::client::ClientError&) {
      // No profile in time: the answer uses the user id.
    }
  }

  std::string NameOf(uint32_t userId) const {
    auto it = names_.find(userId);
    return it != names_.end() ? it->second : "user " + std::to_string(userId);
  }

  Options options_;
  kavora::client::Client client_;
  uint32_t me_ = 0;
  std::map<uint32_t, uint32_t> revisions_;
  std::map<uint32_t, std::string> names_;
  std::optional<State> lastRelayed_;
  bool quit_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseArguments(argc, argv);
  if (!options) {
    std::cerr << "usage: kavora-chat-bot [--host HOST] [--port PORT] [--name NAME] [--seconds S] "
                 "[--server-key FILE]\n";
    return 2;
  }
  try {
    return ChatBot(*options).Run();
  } catch (const kavora::client::ClientError& e) {
    std::cerr << "kavora-chat-bot: " << e.what() << "\n";
    return 1;
  }
}
