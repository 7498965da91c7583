#pragma once

#include <kavora/account/AccountManager.h>
#include <kavora/base/Config.h>
#include <kavora/client/Client.h>
#include <kavora/client/RsaKeyPair.h>
#include <kavora/crypto/Signature.h>
#include <kavora/listener/Server.h>
#include "support/LogCapture.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A real server with the command handler on 127.0.0.1 (a port of the system's
// choice), its loop on a thread of its own, a fresh account store, and the log
// captured from before the server starts.
class HandlerServer {
 public:
  static constexpr std::chrono::milliseconds ReplyTimeout{5000};
  // Long enough for a command that should not be answered to have been.
  static constexpr std::chrono::milliseconds QuietPeriod{300};

  // Generated once per process: key generation is slow.
  static kavora::crypto::Signature& SharedSignature();
  static std::shared_ptr<const kavora::client::RsaKeyPair> SharedClientKey();

  // Defaults with the receive limits raised so that tests may send quickly.
  static kavora::base::Config TestConfig();

  explicit HandlerServer(kavora::base::Config config = TestConfig(),
                         std::chrono::milliseconds removalDelay = kavora::account::AccountManager::DefaultRemovalDelay);
  ~HandlerServer();
  HandlerServer(const HandlerServer&) = delete;
  HandlerServer& operator=(const HandlerServer&) = delete;

  uint16_t Port() const { return port_; }
  kavora::account::AccountManager& Accounts() { return accounts_; }
  const kavora::base::Config& Settings() const { return config_; }
  LogCapture& Log() { return log_; }

  // Connected, with Welcome already read.
  std::unique_ptr<kavora::client::Client> Connect();
  // Connected and through the whole login sequence (encrypted both ways).
  std::unique_ptr<kavora::client::Client> LoggedIn();

  // Returns once every command this client sent before has been handled: sends
  // a request that only logs, and waits for its line.
  void Barrier(kavora::client::Client& client);

  // Lines logged from `from` on, without the barriers' lines.
  std::vector<std::string> LinesSince(std::size_t from) const;

 private:
  kavora::base::Config config_;
  LogCapture log_;
  kavora::account::AccountManager accounts_;
  kavora::listener::Server server_;
  uint16_t port_;
  std::thread loop_;
};

// The next command with this header within the quiet period, if any; other
// commands received meanwhile are set aside.
std::optional<kavora::client::Received> Next(kavora::client::Client& client, int32_t header,
                                       std::chrono::milliseconds wait = HandlerServer::QuietPeriod);
// Every command received within the quiet period, in order.
std::vector<kavora::client::Received> ReceiveAll(kavora::client::Client& client,
                                           std::chrono::milliseconds quiet = HandlerServer::QuietPeriod);
// A body as hexadecimal text, for readable comparisons.
std::string Hex(const std::string& bytes);
