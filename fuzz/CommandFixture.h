#pragma once

#include <kavora/account/AccountManager.h>
#include <kavora/base/Config.h>
#include <kavora/crypto/Encrypter.h>
#include <kavora/crypto/Signature.h>
#include <kavora/handler/CommandHandler.h>
#include <kavora/wire/Frame.h>
#include <kavora/listener/Server.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A real in-process server for the command targets: a few loopback
// connections admitted through it, and the real kavora::handler::CommandHandler, to which
// inputs are handed as commands of those sessions. After the admissions the
// caller's thread runs the server's loop.
// The clients read everything the server sends them, so their queues never
// back up, and record it for the targets to check.
class CommandFixture {
 public:
  static constexpr int SessionCount = 4;
  // Sessions 0..BoundSessions-1 are bound to users after Reset; the rest to none.
  static constexpr int BoundSessions = 3;

  // Built on first use, torn down at exit.
  static CommandFixture& Instance();

  ~CommandFixture();
  CommandFixture(const CommandFixture&) = delete;
  CommandFixture& operator=(const CommandFixture&) = delete;

  // A fresh account store and handler; sessions 0..2 bound to new users 1..3,
  // session 3 to none; UDP ports 0. Sessions keep their cipher state.
  void Reset();

  // Hands one command to the handler and runs the loop's ready work. A negative target gives a command without a session; a Logout
  // then is a connection closing for the user in its body's first four bytes. An exception out of the handler aborts.
  void Deliver(int32_t header, std::string body, int target);

  // Waits until every frame sent so far has reached its client and returns,
  // per session, the commands it received since the last Reset, decoded.
  const std::array<std::vector<kavora::wire::DecodedFrame>, SessionCount>& Settle();

  const kavora::account::AccountManager& Accounts() const { return *accounts_; }
  // The server's count of live registered connections.
  int32_t ActiveSessions() const { return server_->ActiveSessionCount(); }
  // The user ids bound to the sessions.
  std::array<kavora::wire::UserId, SessionCount> BoundUsers();

 private:
  CommandFixture();
  void RunOnLoop(const std::function<void()>& job);
  void OnCommand(kavora::wire::Command command, const std::weak_ptr<kavora::transport::Session>& from);
  // Reads what has arrived; true once the marker was seen.
  bool ReadUntilMarker(int index);

  kavora::base::Config config_;
  std::unique_ptr<kavora::crypto::Signature> signature_;
  std::unique_ptr<kavora::listener::Server> server_;
  std::unique_ptr<kavora::account::AccountManager> accounts_;
  std::unique_ptr<kavora::handler::CommandHandler> handler_;
  std::thread loop_;

  std::mutex mutex_;
  std::condition_variable bound_;
  std::array<std::shared_ptr<kavora::transport::Session>, SessionCount> sessions_;

  boost::asio::io_context clientIo_;
  std::array<std::unique_ptr<boost::asio::ip::tcp::socket>, SessionCount> clients_;
  std::array<std::unique_ptr<kavora::crypto::Encrypter>, SessionCount> clientCiphers_;
  std::array<std::string, SessionCount> pending_;
  std::array<std::vector<kavora::wire::DecodedFrame>, SessionCount> received_;
};
