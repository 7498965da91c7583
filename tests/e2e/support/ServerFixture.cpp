/*
 * Starts a server for each test, supplies clients at two stages of connecting, and gives tests a
 * way to prove that something was not sent. SetUp hands TestConfig to the server, and LoggedIn and
 * Welcomed then connect to the port it got. Barrier collects what a client receives up to a known
 * answer, and WithHeader picks one kind of command from that list.
 */
#include "support/ServerFixture.h"

#include <kavora/client/ChangeRecord.h>
#include <kavora/wire/CommandNumber.h>

#include <boost/format.hpp>

#include <iostream>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::client;

namespace e2e {

// The three arguments fill the placeholders in order. The strings are inserted unescaped, so they
// must hold no quotes or backslashes.
std::string TestConfig(uint16_t port) {
  return (boost::format(R"({
  "port": %d,
  "server_name": "%s",
  "stage": "%s",
  "capacity": 20,
  "receive_limit_1": 1000000,
  "receive_limit_2": 2000000
})") % port % TestServerName % TestStage)
      .str();
}

void ServerFixture::SetUp() { server_.Start(TestConfig); }

void ServerFixture::TearDown() {
  // The server's log is printed only for a failed test, while server_ and its files still exist.
  if (HasFailure()) {
    std::cerr << "---- server log ----\n" << server_.LogText() << "---- end of log ----\n";
  }
}

std::shared_ptr<const kavora::client::RsaKeyPair> ServerFixture::SharedKey() {
  // Made at the first call and kept for the whole process, so the cost of generating it is paid
  // once.
  static const std::shared_ptr<const kavora::client::RsaKeyPair> key = kavora::client::RsaKeyPair::Generate(2048);
  return key;
}

std::unique_ptr<kavora::client::Client> ServerFixture::LoggedIn() {
  auto client = std::make_unique<kavora::client::Client>(SharedKey());
  client->Connect("127.0.0.1", server_.Port());
  kavora::client::LoginOptions options;
  options.timeout = ReplyTimeout;
  client->LoginSequence(options);
  return client;
}

std::unique_ptr<kavora::client::Client> ServerFixture::Welcomed() {
  auto client = std::make_unique<kavora::client::Client>(SharedKey());
  client->Connect("127.0.0.1", server_.Port());
  client->Expect(number::Welcome, ReplyTimeout);
  return client;
}

std::vector<kavora::client::Received> ServerFixture::Barrier(kavora::client::Client& client, uint32_t knownUser) {
  // Change records are for users; a connection without one gets its answer
  // to a Login of a version the server refuses.
  const bool asUser = client.User() != 0;
  if (asUser) {
    client.UserChangesRequest(knownUser, 0);
  } else {
    client.Login("", 1, 0);
  }
  std::vector<kavora::client::Received> before;
  while (true) {
    auto next = client.Receive(ReplyTimeout);
    if (!next) {
      ADD_FAILURE() << "no answer to the request about user " << knownUser;
      return before;
    }
    // A UserChanges about another user is no answer: with knownUser 1, a late record of user 2
    // goes into the returned list and the wait goes on.
    if (asUser ? next->header == number::UserChanges && kavora::client::ChangeRecord::Parse(next->body).userId == knownUser
               : next->header == number::LoginRefused) {
      return before;
    }
    before.push_back(std::move(*next));
  }
}

std::vector<kavora::client::Received> WithHeader(const std::vector<kavora::client::Received>& all, int32_t header) {
  std::vector<kavora::client::Received> out;
  for (const auto& r : all) {
    if (r.header == header) {
      out.push_back(r);
    }
  }
  return out;
}

void ExpectStopLinesAfter(const std::string& log, const std::string& line) {
  const auto at = log.find(line);
  // ASSERT leaves only this helper; the calling test runs on after the failure.
  ASSERT_NE(at, std::string::npos) << line << log;
  EXPECT_LT(at, log.find("INFO: stop server\n", at + 1)) << log;
  EXPECT_TRUE(log.ends_with("INFO: Stop Server\n")) << log;
}

}  // namespace e2e
