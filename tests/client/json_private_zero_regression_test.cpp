// Found by the json_message fuzz target: a private message naming user 0 went
// to the oldest connection that had not logged in.
#include <kavora/client/Client.h>
#include <kavora/wire/CommandNumber.h>
#include "support/HandlerServer.h"

#include <gtest/gtest.h>

#include <string>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::account;
using namespace kavora::client;

namespace {

TEST(JsonPrivateZeroRegression, RecipientZeroReachesNoConnectionWithoutAUser) {
  HandlerServer server;
  auto anonymous = server.Connect();  // the oldest session, bound to no user
  auto sender = server.LoggedIn();
  auto other = server.LoggedIn();
  ReceiveAll(*anonymous);
  ReceiveAll(*other);

  const std::string privateText = R"({"private":[0,0,2],"say":"secret"})";
  sender->JsonMessage(privateText);
  // A public message after it is the marker: relays reach a client in order.
  const std::string marker = R"({"say":"marker"})";
  sender->JsonMessage(marker);

  auto first = kavora::client::JsonRelayMsg::Parse(anonymous->Expect(kavora::wire::number::JsonRelay).body);
  EXPECT_EQ(first.clientJson, marker);
  // The named user still gets it.
  auto toOther = kavora::client::JsonRelayMsg::Parse(other->Expect(kavora::wire::number::JsonRelay).body);
  EXPECT_EQ(toOther.clientJson, privateText);
}

}  // namespace
