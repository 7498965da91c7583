/*
 * Drives the relay commands through a rig with three logged-in users and one connection that never
 * logs in, and checks who receives what, in which form, and what is logged. State updates go to
 * everyone but the sender, public JSON to everyone including the sender, and private JSON to the
 * named users only. To show that something was not delivered, the tests send a public marker
 * afterwards and count the relays queued ahead of it.
 */
#include <kavora/handler/RelayCommands.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/client/Client.h>
#include "support/HandlerRig.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <vector>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::account;
using namespace kavora::handler;
using namespace kavora::client;

namespace {

// {"id":"<id>","time":"YYYY-MM-DDTHH:MM:SS"} with digits where the pattern has 9.
bool IsServerJson(const std::string& json, const std::string& id) {
  const std::string head = "{\"id\":\"" + id + "\",\"time\":\"";
  const std::string shape = "9999-99-99T99:99:99\"}";
  // Comparing the total size first keeps the indexing below in range and rules out trailing text.
  if (json.size() != head.size() + shape.size() || json.compare(0, head.size(), head) != 0) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = json[head.size() + i];
    // Only the form is checked: a 9 in the shape accepts any digit, so month 99 would pass too.
    if (shape[i] == '9' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

TEST(RelayServerJson, IdAsStringAndTheTimeInUtc) {
  // 2012-09-21T04:58:20Z
  const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1348203500));
  EXPECT_EQ(RelayCommands::ServerJson(12, time), "{\"id\":\"12\",\"time\":\"2012-09-21T04:58:20\"}");
  // The largest id must print as unsigned, not as -1.
  EXPECT_EQ(RelayCommands::ServerJson(4294967295u, std::chrono::system_clock::time_point()),
            "{\"id\":\"4294967295\",\"time\":\"1970-01-01T00:00:00\"}");
}

class RelayCommandsTest : public ::testing::Test {
 protected:
  // The logins come first and in order, so a fresh rig gives them ids 1, 2 and 3. Draining the
  // users removes the frames their logins caused, which later reads would otherwise meet first.
  void SetUp() override {
    for (int i = 0; i < 3; ++i) users.push_back(&rig.LoggedIn());
    anonymous = &rig.Connect();
    for (RigPeer* user : users) user->TakeAll();
  }

  // Relays each of users 1, 2, 3 and the unbound session got before a public
  // marker message sent now; each receiver gets relays in the order handled.
  std::vector<std::size_t> RelaysBeforeMarker() {
    // The marker has no private member, so it reaches all four connections and ends each loop
    // below. The counter makes every marker's text different, so an earlier one cannot be taken
    // for it.
    const std::string marker = "{\"marker\":" + std::to_string(++markers) + "}";
    rig.Send(*users[0], number::JsonMessage, marker);
    std::vector<std::size_t> counts;
    for (RigPeer* c : {users[0], users[1], users[2], anonymous}) {
      // Relays are consumed up to and including the marker, which is not counted: a receiver
      // holding one relay and then the marker gives 1.
      std::size_t count = 0;
      while (kavora::client::JsonRelayMsg::Parse(c->Expect(number::JsonRelay).body).clientJson != marker) ++count;
      counts.push_back(count);
    }
    return counts;
  }

  HandlerRig rig;
  // These point at peers the rig hands out by reference, so they must not outlive it.
  std::vector<RigPeer*> users;  // user ids 1, 2, 3
  RigPeer* anonymous = nullptr;
  int markers = 0;
};

TEST_F(RelayCommandsTest, StateGoesToEveryOtherSessionByteForByteWithoutALogLine) {
  const std::size_t mark = rig.Log().Size();
  // The explicit length, 8 state bytes plus 5 stray ones, is needed because the first byte is zero
  // and would end a C string. The literal is split so that the e of "extra" is not read as part of
  // the \x05 escape.
  rig.Send(*users[1], number::StateUpdate, std::string("\x00\x01\x00\x02\x00\x03\x04\x05" "extra", 13));
  EXPECT_TRUE(rig.LinesSince(mark).empty());

  for (RigPeer* c : {users[0], users[2], anonymous}) {
    const auto state = c->Next(number::UserState);
    ASSERT_TRUE(state.has_value());
    // Users must get the state encrypted; the connection without a login may get it in plain.
    EXPECT_TRUE(state->encrypted || c == anonymous);
    // Sender id 2 in four bytes, then the eight state bytes; the stray "extra" is not passed on.
    EXPECT_EQ(Hex(state->body), "000000020001000200030405");
  }
  EXPECT_FALSE(users[1]->Next(number::UserState).has_value());
}

TEST_F(RelayCommandsTest, PublicMessageReachesEveryoneWithTheSenderAndTime) {
  // The uneven spacing shows that the text is relayed as sent, not parsed and written out again.
  const std::string text = "{ \"say\" : \"hi there\" ,\"a\":1 }";
  const std::size_t mark = rig.Log().Size();
  rig.Send(*users[0], number::JsonMessage, text);
  EXPECT_EQ(rig.LinesSince(mark), std::vector<std::string>{"INFO: Receive JSON: " + text});
  for (RigPeer* c : {users[0], users[1], users[2], anonymous}) {
    const auto relay = c->Next(number::JsonRelay);
    ASSERT_TRUE(relay.has_value());
    const auto msg = kavora::client::JsonRelayMsg::Parse(relay->body);
    EXPECT_EQ(msg.clientJson, text);
    EXPECT_TRUE(IsServerJson(msg.serverJson, "1")) << msg.serverJson;
  }
}

// Who receives which message: counts per user 1, 2, 3 and the unbound session.
struct PrivateCase {
  std::string json;
  std::vector<std::size_t> counts;
  // The log line after "Receive JSON: "; a private message's text stays out.
  std::string logged;
};

// One case a connection: each sender's lines stay well inside its share of
// the log, which a table sent by one connection in one go would exceed.
class PrivateRecipientsTest : public RelayCommandsTest, public ::testing::WithParamInterface<PrivateCase> {};

TEST_P(PrivateRecipientsTest, EachReachedOnceHoweverOftenNamed) {
  const PrivateCase& c = GetParam();
  const std::size_t mark = rig.Log().Size();
  rig.Send(*users[0], number::JsonMessage, c.json);
  // The log is checked before the marker is sent, because the marker is a JSON message and adds a
  // line of its own.
  EXPECT_EQ(rig.LinesSince(mark), std::vector<std::string>{"INFO: Receive JSON: " + c.logged});
  EXPECT_EQ(RelaysBeforeMarker(), c.counts);
}

// An id that matches no user, such as 99 or 0, still makes the message private: [99] reaches
// nobody, and 0 does not stand for the connection without a login. The logged user count is of
// distinct users reached, so [3,1,3,"3",1] gives 2.
INSTANTIATE_TEST_SUITE_P(
    Recipients, PrivateRecipientsTest,
    ::testing::Values(PrivateCase{R"({"private":[2,2]})", {0, 1, 0, 0}, "private message of 17 bytes to 1 users"},
                      PrivateCase{R"({"private":[3,1,3,"3",1]})", {1, 0, 1, 0},
                                  "private message of 25 bytes to 2 users"},
                      PrivateCase{R"({"private":["3"],"m":"x"})", {0, 0, 1, 0},
                                  "private message of 25 bytes to 1 users"},
                      PrivateCase{R"({"private":{"to":3,"cc":1}})", {1, 0, 1, 0},
                                  "private message of 27 bytes to 2 users"},
                      PrivateCase{R"({"private":[99]})", {0, 0, 0, 0}, "private message of 16 bytes to 0 users"},
                      PrivateCase{R"({"private":[0,2]})", {0, 1, 0, 0}, "private message of 17 bytes to 1 users"},
                      PrivateCase{R"({"private":[]})", {1, 1, 1, 1}, R"({"private":[]})"},
                      PrivateCase{R"({"private":"2"})", {1, 1, 1, 1}, R"({"private":"2"})"},
                      PrivateCase{R"({"m":"no private member"})", {1, 1, 1, 1}, R"({"m":"no private member"})"}));

TEST_F(RelayCommandsTest, BadMessagesAreNotRelayedAtAll) {
  // User 2 is named before the bad entry in the first two texts, so a relay sent while the list
  // was still being read would show up in the counts.
  const std::vector<std::string> bad = {R"({"private":[2,"seven"]})", R"({"private":[2,-1]})", "not json",
                                        R"({"a":1} trailing)"};
  for (const std::string& json : bad) {
    SCOPED_TRACE(json);
    const std::size_t mark = rig.Log().Size();
    rig.Send(*users[0], number::JsonMessage, json);
    const std::vector<std::string> lines = rig.LinesSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR: JSON ", 0), 0u) << lines[0];
  }
  // One marker after all the bad messages also shows that the sender is still served.
  EXPECT_EQ(RelaysBeforeMarker(), (std::vector<std::size_t>{0, 0, 0, 0}));
}

}  // namespace
