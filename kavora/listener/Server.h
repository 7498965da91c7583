#pragma once

#include <kavora/admission/BanList.h>
#include <kavora/admission/Gate.h>
#include <kavora/wire/Command.h>
#include <kavora/transport/ConnectionEvent.h>
#include <kavora/transport/Connections.h>
#include <kavora/listener/ListenLimits.h>
#include <kavora/listener/OperatorActions.h>
#include <kavora/transport/Limits.h>
#include <kavora/transport/ReceiveLimits.h>
#include <kavora/transport/ServerSession.h>
#include <kavora/transport/SessionRegistry.h>
#include <kavora/listener/StatusSocket.h>
#include <kavora/transport/WriteBudget.h>
#include <kavora/base/Config.h>
#include <kavora/base/Clock.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kavora::listener {

// Owns the run loop, the TCP listener and the UDP status socket on one port;
// accepts connections, lets in those its admission Gate admits into the
// registry and hands every connection event to the handler on the one
// run-loop thread. What operators do to the connections is its
// OperatorActions.
class Server final : public transport::Connections {
 public:
  using Handler = transport::Session::Handler;
  using Load = transport::SessionRegistry::Load;

  // Opens and binds both sockets; throws a system error "<word>: <message>".
  // `writeBudgetBytes` bounds the write queues of all connections together.
  explicit Server(const base::Config& config, std::size_t writeBudgetBytes = transport::MaxTotalQueuedWriteBytes);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the loop on the calling thread until Stop.
  void Start(std::shared_ptr<Handler> handler);
  // Safe from any thread.
  void Stop();

  void SendToAll(const wire::Command& command) override { registry_.SendToAll(command); }
  void SendToOthers(const wire::Command& command, const transport::Session& sender) override;
  void SendToOthersThrottled(const wire::Command& command, const transport::Session& sender) override;
  void SendToUser(const wire::Command& command, wire::UserId userId) { registry_.SendToUser(command, userId); }
  std::size_t SendToUsers(const wire::Command& command, std::span<const wire::UserId> userIds) override {
    return registry_.SendToUsers(command, userIds);
  }
  void SendDatagram(std::string bytes, const boost::asio::ip::udp::endpoint& endpoint) {
    status_->SendDatagram(std::move(bytes), endpoint);
  }

  int32_t ActiveSessionCount() const { return registry_.Size(); }
  // Admitted connections that still hold a socket, all or from one address
  // (as the per-address limits count it, see PeerGroupText).
  int32_t ConnectionCount() const { return registry_.ConnectionCount(); }
  int32_t ConnectionCount(const std::string& address) const { return registry_.ConnectionCount(address); }
  const base::Config& Config() const { return config_; }
  // Loop thread only. Takes the settings that apply to later connections,
  // commands and status replies; the sockets keep their address and port.
  void SetConfig(const base::Config& config);

  // What the metrics page shows of the registry, in one walk.
  Load CurrentLoad() const { return registry_.CurrentLoad(); }

  std::string StatusLine() const;
  void SendTestPackets(const std::string& address, uint16_t port) override { status_->SendTestPackets(address, port); }

  // Listing, kicking and closing connections, and the drain.
  OperatorActions& Operators() { return operators_; }
  // The operators' bans; new connections they match are blocked as the
  // configured patterns block them. Loaded by LoadBans.
  admission::BanList& Bans() { return gate_.Bans(); }
  // Reads the ban file; returns its problems for the log.
  std::vector<std::string> LoadBans() { return gate_.Bans().Load(admission::BanList::Now()); }
  // Safe from any thread.
  bool Draining() const { return operators_.Draining(); }
  std::chrono::steady_clock::time_point StartedAt() const { return startedAt_; }

  // The bound TCP port (the configured one, or the system's pick for port 0).
  uint16_t LocalPort() const { return localPort_; }
  boost::asio::io_context& IoContext() override { return io_; }

 private:
  void ArmAccept();
  // The session the next connection is accepted into; null (and accepting
  // paused) when none can be made.
  std::shared_ptr<transport::ServerSession> NextSession();
  void AcceptInto(const std::shared_ptr<transport::ServerSession>& session);
  // Handles an accepted connection, then takes the ones already waiting
  // without going back to the loop, up to MaxAcceptsPerTurn.
  void OnAccepted(std::shared_ptr<transport::ServerSession> session);
  // False when the accept into `session` failed and accepting is paused.
  bool Accepted(const boost::system::error_code& error, const std::shared_ptr<transport::ServerSession>& session);
  // Stops accepting for a while after a failure; `session` is reused if given.
  void PauseAccepting(const std::string& reason, std::shared_ptr<transport::ServerSession> session);
  // Returns the session for the next connection, as NextSession does.
  std::shared_ptr<transport::ServerSession> HandleAccept(const std::shared_ptr<transport::ServerSession>& session);
  // Opens, binds and listens on the configured endpoint.
  void Listen();
  // A refusal or banishment of the address group; the autoban may start.
  void NoteMisuse(const std::string& group);
  void Admit(const std::shared_ptr<transport::ServerSession>& session);
  void EnforceWriteBudget();
  void LimitPause();
  void OnEvent(transport::ConnectionEvent event);
  void Deliver(transport::ConnectionEvent event);

  base::Config config_;
  std::shared_ptr<transport::ReceiveLimits> receiveLimits_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint listenEndpoint_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<StatusSocket> status_;
  boost::asio::steady_timer acceptPause_;
  std::chrono::milliseconds nextAcceptPause_ = FirstAcceptPause;
  std::shared_ptr<transport::WriteBudget> writeBudget_;
  // Bounds each read pause to MaxReadPause.
  boost::asio::steady_timer pauseLimit_;
  std::shared_ptr<Handler> dispatch_;
  transport::SessionRegistry registry_;
  admission::Gate gate_;
  // The handler given to Start, held only while Start runs.
  std::shared_ptr<Handler> handler_;
  uint16_t localPort_ = 0;
  uint64_t lastConnectionId_ = 0;
  OperatorActions operators_;
  std::chrono::steady_clock::time_point startedAt_ = base::Clock::SteadyNow();
};

}  // namespace kavora::listener
