#pragma once

#include <kavora/account/AccountManager.h>
#include <kavora/base/Config.h>
#include <kavora/client/Client.h>
#include <kavora/crypto/Encrypter.h>
#include <kavora/handler/CommandHandler.h>
#include <kavora/transport/Connections.h>
#include <kavora/transport/ReceiveLimits.h>
#include <kavora/transport/Session.h>
#include <kavora/transport/SessionRegistry.h>
#include <kavora/wire/CommandNumber.h>
#include "support/HandlerServer.h"
#include "support/LogCapture.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The command handler on its own: no listening socket, no client, no thread.
// Each connection is a session on one end of a local socket pair, admitted
// as the server admits one (into a registry, Opened, Welcome); the test hands
// its commands straight to the handler and reads back and decodes what the
// session wrote from the pair's other end. The loop runs on the test's
// thread, inside the rig's calls only, and every call that hands the handler
// something returns once all it caused has been written (Settle).

// What the handler reaches beyond the sender: a real registry for the
// broadcasts, and the UDP test datagrams noted instead of sent.
class RigConnections final : public kavora::transport::Connections {
 public:
  explicit RigConnections(boost::asio::io_context& io) : io_(io), registry_(io) {}

  boost::asio::io_context& IoContext() override { return io_; }
  void SendToAll(const kavora::wire::Command& command) override { registry_.SendToAll(command); }
  void SendToOthers(const kavora::wire::Command& command, const kavora::transport::Session& sender) override {
    registry_.SendToOthers(command, sender);
  }
  void SendToOthersThrottled(const kavora::wire::Command& command,
                             const kavora::transport::Session& sender) override {
    registry_.SendToOthersThrottled(command, sender);
  }
  std::size_t SendToUsers(const kavora::wire::Command& command,
                          std::span<const kavora::wire::UserId> userIds) override {
    return registry_.SendToUsers(command, userIds);
  }
  void SendTestPackets(const std::string& address, uint16_t port) override { testPackets_.emplace_back(address, port); }

  kavora::transport::SessionRegistry& Registry() { return registry_; }
  // Every address and port the handler asked test datagrams for, in order.
  const std::vector<std::pair<std::string, uint16_t>>& TestPackets() const { return testPackets_; }

 private:
  boost::asio::io_context& io_;
  kavora::transport::SessionRegistry registry_;
  std::vector<std::pair<std::string, uint16_t>> testPackets_;
};

// The far end of one connection: what its session wrote, decoded in order.
class RigPeer {
 public:
  RigPeer(std::shared_ptr<kavora::transport::Session> session, int fd);
  ~RigPeer();
  RigPeer(const RigPeer&) = delete;
  RigPeer& operator=(const RigPeer&) = delete;

  kavora::transport::Session& Session() { return *session_; }
  // The user its last LoginAccepted named, when that carried the session's
  // key sealed to the shared client key and signed by the server; 0 before.
  kavora::wire::UserId User() const { return user_; }

  // Every frame not taken yet, in order; taken by this.
  std::vector<kavora::client::Received> TakeAll();
  // The first frame not taken yet with this header, taken; the others stay.
  std::optional<kavora::client::Received> Next(int32_t header);
  // As Next; throws std::runtime_error when there is none.
  kavora::client::Received Expect(int32_t header);
  // The session closed its end and all it wrote has been read.
  bool SawEnd() const { return ended_; }

 private:
  friend class HandlerRig;
  // Reads what the socket holds now and decodes its whole frames.
  void ReadAvailable();
  void Closing();

  std::shared_ptr<kavora::transport::Session> session_;
  int fd_;
  std::string bytes_;
  std::deque<kavora::client::Received> frames_;
  // The incoming stream of the session's key material, which its
  // LoginAccepted hands over (checked there).
  kavora::crypto::Encrypter cipher_;
  kavora::wire::UserId user_ = kavora::wire::NoUser;
  bool ended_ = false;
};

class HandlerRig {
 public:
  explicit HandlerRig(kavora::base::Config config = TestConfig(),
                      std::chrono::milliseconds removalDelay = kavora::account::AccountManager::DefaultRemovalDelay);
  ~HandlerRig();
  HandlerRig(const HandlerRig&) = delete;
  HandlerRig& operator=(const HandlerRig&) = delete;

  // The handler tests' configuration (HandlerServer's).
  static kavora::base::Config TestConfig();

  // A connection from 127.0.0.1, with Welcome taken.
  RigPeer& Connect();
  // One through Login (UDP port 0), Register with the shared client key and
  // StageRequest, every reply taken, the LoginAccepted's key blob opened with
  // the client key and its signature checked: frames from here on decode.
  RigPeer& LoggedIn();

  // The commands reach the handler in one turn of the loop, as the frames of
  // one read do (none once the session is ending); nothing else runs until
  // the rig's next call.
  void Deliver(RigPeer& peer, const std::vector<kavora::wire::Command>& commands);
  // One command delivered, then Settle.
  void Send(RigPeer& peer, int32_t header, const std::string& body = {});
  // Bytes into the peer's end: the session's read loop cuts and decodes
  // them. Then Settle.
  void SendRaw(RigPeer& peer, const std::string& bytes);
  // The peer closes its end; the session's reader ends it. Then Settle.
  void Close(RigPeer& peer);

  // Runs the loop until the login jobs are in, a flush tick has passed after
  // the last of the handler's work and every queue is written out, and no
  // peer got anything more; then every peer has read it all.
  void Settle();
  // Runs the loop (and reads the peers) until `done`, or `timeout`: for
  // what a timer sends later.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Runs `job` as a handler on the loop, where everything the handler and
  // the sessions do belongs, and returns once it ran.
  void OnLoop(const std::function<void()>& job);

  kavora::account::AccountManager& Accounts() { return accounts_; }
  kavora::handler::CommandHandler& Handler() { return *handler_; }
  RigConnections& Connections() { return connections_; }
  LogCapture& Log() { return log_; }
  std::vector<std::string> LinesSince(std::size_t mark) const { return log_.Since(mark); }
  const kavora::base::Config& Settings() const { return config_; }

 private:
  // As the server's event dispatch: a closed session leaves the registry
  // first; what escapes the handler is logged.
  void Dispatch(kavora::transport::ConnectionEvent event);
  bool Quiet() const;
  // Reads every peer; true when one got bytes.
  bool ReadPeers();

  kavora::base::Config config_;
  LogCapture log_;
  kavora::account::AccountManager accounts_;
  boost::asio::io_context io_;
  // The loop waits for work rather than stopping once it has none, as the server's does.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<const kavora::transport::ReceiveLimits> limits_;
  RigConnections connections_;
  std::unique_ptr<kavora::handler::CommandHandler> handler_;
  std::shared_ptr<kavora::transport::Session::Handler> dispatch_;
  std::vector<std::unique_ptr<RigPeer>> peers_;
  uint64_t lastConnectionId_ = 0;
};

// A body as hexadecimal text, for readable comparisons (HandlerServer.h).
std::string Hex(const std::string& bytes);
