#pragma once

#include <kavora/admission/Autoban.h>
#include <kavora/admission/BanList.h>
#include <kavora/wire/Command.h>
#include <kavora/transport/ConnectionEvent.h>
#include <kavora/transport/Connections.h>
#include <kavora/listener/ListenLimits.h>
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kavora::listener {

// Owns the run loop, the TCP listener and the UDP status socket on one port;
// admits connections into the registry and hands every connection event to
// the handler on the one run-loop thread.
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

  // What operators are shown of one connection.
  struct SessionInfo {
    uint64_t connectionId = 0;
    wire::UserId userId = wire::NoUser;
    std::string address;
    std::chrono::system_clock::time_point since;
    transport::Session::TrafficCounts traffic;
    std::size_t queuedBytes = 0;
  };
  // The open connections in admission order; loop thread only, as the rest
  // of the operators' calls below.
  std::vector<SessionInfo> Sessions() const;
  // Closes the connection with one INFO line naming it and `who` asked;
  // false when no open connection has that id.
  bool Kick(uint64_t connectionId, const std::string& who);
  // The operators' bans; new connections they match are blocked as the
  // configured patterns block them. Loaded by LoadBans.
  admission::BanList& Bans() { return bans_; }
  // Reads the ban file; returns its problems for the log.
  std::vector<std::string> LoadBans() { return bans_.Load(admission::BanList::Now()); }
  // Closes every open connection the pattern matches, one INFO line each;
  // returns how many.
  int CloseMatching(const std::string& pattern, const std::string& who);
  // From now on new connections are refused as by a full server; the
  // server stops once no connection is left, or after `within`. A drain that
  // runs already keeps the earlier of its end and the new one.
  void Drain(std::chrono::seconds within);
  // Safe from any thread.
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }
  // The stop came from a drain.
  bool Drained() const { return drained_; }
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
  bool IsBlocked(const std::string& address) const;
  // Opens, binds and listens on the configured endpoint.
  void Listen();
  // `group`: the address as the per-address limits count it.
  // Why a new connection from `group` is turned away: the server is full
  // or draining (nobody's fault), or the address holds its limit already.
  enum class Refusal { None, Full, PerAddress };
  Refusal Refuses(const std::string& group) const;
  // A refusal or banishment of the address group; the autoban may start.
  void NoteMisuse(const std::string& group);
  void Admit(const std::shared_ptr<transport::ServerSession>& session);
  void EnforceWriteBudget();
  void LimitPause();
  void OnEvent(transport::ConnectionEvent event);
  void Deliver(transport::ConnectionEvent event);
  void StopIfDrained();
  void DrainTick();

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
  admission::Autoban autoban_;
  // The handler given to Start, held only while Start runs.
  std::shared_ptr<Handler> handler_;
  uint16_t localPort_ = 0;
  admission::BanList bans_;
  uint64_t lastConnectionId_ = 0;
  // How often a drain looks whether it is done.
  static constexpr std::chrono::milliseconds DrainCheckInterval{500};
  boost::asio::steady_timer drainTimer_;
  std::chrono::steady_clock::time_point drainDeadline_;
  std::atomic<bool> draining_{false};
  bool drained_ = false;
  std::chrono::steady_clock::time_point startedAt_ = base::Clock::SteadyNow();
};

}  // namespace kavora::listener
