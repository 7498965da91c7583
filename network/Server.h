#pragma once

#include "network/Command.h"
#include "network/Limits.h"
#include "network/Session.h"
#include "base/Config.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network {

// Owns the run loop, the TCP listener and the UDP socket on one port; admits
// connections, keeps the registry of admitted sessions, checks receive rates
// and delivers every command to the handler on the one run-loop thread.
class Server {
 public:
  class ServerSession : public Session {
   public:
    explicit ServerSession(boost::asio::io_context& io) : Session(io) {}
    void Start() override;
  };

  using Handler = Session::Handler;

  // Opens and binds both sockets; throws a system error "<word>: <message>".
  explicit Server(const Config& config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the loop on the calling thread until Stop.
  void Start(std::shared_ptr<Handler> handler);
  // Safe from any thread.
  void Stop();

  void SendToAll(const Command& command);
  void SendToOthers(const Command& command, const std::weak_ptr<Session>& sender);
  void SendToOthersThrottled(const Command& command, const std::weak_ptr<Session>& sender);
  void SendToUser(const Command& command, uint32_t userId);
  void SendDatagram(std::string bytes, const boost::asio::ip::udp::endpoint& endpoint);

  int32_t ActiveSessionCount() const;
  const Config& GetConfig() const { return config_; }

  std::string StatusLine() const;
  void SendTestPackets(const std::string& address, uint16_t port);

  // The bound TCP port (the configured one, or the system's pick for port 0).
  uint16_t LocalPort() const;
  boost::asio::io_context& IoContext() { return io_; }

 private:
  void ArmAccept();
  void HandleAccept(const std::shared_ptr<ServerSession>& session);
  bool IsBlocked(const std::string& address) const;
  void RemoveClosedSessions();
  void Dispatch(Command command);
  void Deliver(Command command);
  void ArmReceive();
  void OnDatagram(const boost::system::error_code& error, std::size_t bytes);
  void HandleDatagram(const std::string& datagram, const boost::asio::ip::udp::endpoint& sender);

  Config config_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint listenEndpoint_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::udp::socket udpSocket_;
  boost::asio::ip::udp::endpoint datagramSender_;
  std::array<char, DatagramBufferBytes> datagramBuffer_{};
  std::shared_ptr<Handler> dispatch_;
  std::vector<std::weak_ptr<ServerSession>> sessions_;
  // The handler given to Start, held only while Start runs.
  std::shared_ptr<Handler> handler_;
  uint16_t localPort_ = 0;
};

}  // namespace network
