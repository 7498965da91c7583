#pragma once

#include <kavora/client/Client.h>
#include <kavora/harness/ServerProcess.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// The server's settings for the end-to-end tests: a port of the test's
// choosing and receive limits high enough for a login burst.
std::string TestConfig(uint16_t port);

inline constexpr const char* TestServerName = "E2E Server";
inline constexpr const char* TestStage = "stage:E2E";

// A running server per test, and logged-in clients that share one key pair.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Connected and through the whole login sequence.
  std::unique_ptr<kavora::client::Client> LoggedIn();
  // Connected and welcomed, no user bound.
  std::unique_ptr<kavora::client::Client> Welcomed();

  // Asks about `knownUser` and waits for the answer (a client without a user
  // sends a Login the server refuses instead): since the server handles
  // commands in order, everything sent to this client before the request was
  // handled has arrived by then. Returns what arrived before the answer.
  static std::vector<kavora::client::Received> Barrier(kavora::client::Client& client, uint32_t knownUser);

  static std::shared_ptr<const kavora::client::RsaKeyPair> SharedKey();

  kavora::harness::ServerProcess server_{KAVORA_SERVER_BINARY};
};

// The commands with this header.
std::vector<kavora::client::Received> WithHeader(const std::vector<kavora::client::Received>& all, int32_t header);

inline constexpr std::chrono::milliseconds ReplyTimeout{30000};

// A stop that ended with the usual lines: the log holds `line`, then
// "INFO: stop server", and ends with "INFO: Stop Server".
void ExpectStopLinesAfter(const std::string& log, const std::string& line);

}  // namespace e2e
