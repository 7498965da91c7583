/*
 * Puts a command handler behind a server whose loop runs on a second thread, and lets a test reach
 * it through clients over 127.0.0.1. Connection events go from that loop to the handler, while
 * Barrier and LinesSince follow progress through the captured log. The handler signs with the same
 * process-wide signature whose public key LoggedIn gives to the client.
 */
#include "support/HandlerServer.h"

#include <kavora/handler/CommandHandler.h>
#include <kavora/wire/CommandNumber.h>

#include <algorithm>
#include <cstdio>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::account;
using namespace kavora::handler;
using namespace kavora::client;

namespace {
// An empty Logout: answered with its receive line alone, with or without a user.
const char* const kBarrierLine = "INFO: Receive: 0x00000001 0byte from 127.0.0.1";
}

Signature& HandlerServer::SharedSignature() {
  static Signature signature;
  return signature;
}

std::shared_ptr<const kavora::client::RsaKeyPair> HandlerServer::SharedClientKey() {
  static const std::shared_ptr<const kavora::client::RsaKeyPair> key = kavora::client::RsaKeyPair::Generate();
  return key;
}

Config HandlerServer::TestConfig() {
  Config config;
  config.port = 0;
  config.stage = "stage:Test";
  config.receive_limit_1 = 1 << 30;
  config.receive_limit_2 = 1 << 30;
  return config;
}

// The server is built from the member config_, since the parameter has been moved from by then;
// port_ comes last because it is read from the server.
HandlerServer::HandlerServer(Config config, std::chrono::milliseconds removalDelay)
    : config_(std::move(config)), accounts_(removalDelay), server_(config_), port_(server_.LocalPort()) {
  auto commands = std::make_shared<CommandHandler>(server_, accounts_, SharedSignature(), config_);
  auto handler = std::make_shared<kavora::listener::Server::Handler>(
      [commands](kavora::transport::ConnectionEvent event) { (*commands)(std::move(event)); });
  loop_ = std::thread([this, handler] { server_.Start(handler); });
}

HandlerServer::~HandlerServer() {
  // The loop thread uses the members, so it is stopped and joined before they are destroyed.
  server_.Stop();
  loop_.join();
}

std::unique_ptr<kavora::client::Client> HandlerServer::Connect() {
  auto client = std::make_unique<kavora::client::Client>(SharedClientKey());
  client->Connect("127.0.0.1", port_);
  client->Expect(kavora::wire::number::Welcome, ReplyTimeout);
  return client;
}

std::unique_ptr<kavora::client::Client> HandlerServer::LoggedIn() {
  auto client = std::make_unique<kavora::client::Client>(SharedClientKey());
  client->Connect("127.0.0.1", port_);
  kavora::client::LoginOptions options;
  options.serverPublicKeyDer = SharedSignature().PublicKeyDer();
  client->LoginSequence(options);
  return client;
}

void HandlerServer::Barrier(kavora::client::Client& client) {
  // Counted before sending, as the line may be logged before the wait begins: with 2 seen, it
  // waits for a total of 3. The line names no particular client, so barriers must not overlap.
  const std::size_t seen = log_.Count(kBarrierLine);
  client.Send(kavora::wire::number::Logout, "");
  if (!log_.WaitFor(kBarrierLine, seen + 1, ReplyTimeout)) throw std::runtime_error("barrier not reached");
}

std::vector<std::string> HandlerServer::LinesSince(std::size_t from) const {
  std::vector<std::string> lines = log_.Since(from);
  // Barrier lines are removed only after the slice is taken, so `from` is a position in the full
  // log, barriers included.
  lines.erase(std::remove(lines.begin(), lines.end(), std::string(kBarrierLine)), lines.end());
  return lines;
}

std::optional<kavora::client::Received> Next(kavora::client::Client& client, int32_t header, std::chrono::milliseconds wait) {
  try {
    return client.Expect(header, wait);
  } catch (const kavora::client::ConnectionClosed&) {
    // A lost connection reaches the caller as an exception, so it is not mistaken for a command
    // that never came.
    throw;
  } catch (const kavora::client::ClientError&) {
    return std::nullopt;
  }
}

// The wait starts afresh for each command: with 300 ms, commands arriving 200 ms apart are all
// collected.
std::vector<kavora::client::Received> ReceiveAll(kavora::client::Client& client, std::chrono::milliseconds quiet) {
  std::vector<kavora::client::Received> all;
  while (auto received = client.Receive(quiet)) all.push_back(std::move(*received));
  return all;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char digits[4];
  // Unsigned, so that byte 0xff prints as "ff" and is not sign-extended.
  for (const unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    out += digits;
  }
  return out;
}
