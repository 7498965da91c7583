#include "network/Server.h"

#include "network/CommandNumber.h"
#include "network/MatchWildcard.h"
#include "network/SocketError.h"
#include "network/StatusLine.h"
#include "base/Logger.h"
#include "base/Version.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>

namespace network {

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

constexpr const char* TestPacketText = "KVR UDP Test Packet";
constexpr int TestPacketCount = 5;

// Socket calls in their error-code form, so that the thrown text is exactly
// "<word>: <message>" without the library's code and location suffix.
template <class Call>
void Checked(const char* word, Call&& call) {
  boost::system::error_code error;
  call(error);
  if (error) ThrowSocketError(word, error);
}

}  // namespace

void Server::ServerSession::Start() {
  SetAlive();
  tcp::socket& socket = Socket();
  Checked("set_option", [&](auto& error) { socket.set_option(tcp::no_delay(true), error); });
  Checked("set_option", [&](auto& error) {
    socket.set_option(boost::asio::socket_base::receive_buffer_size(SocketReceiveBufferBytes), error);
  });
  tcp::endpoint peer;
  Checked("remote_endpoint", [&](auto& error) { peer = socket.remote_endpoint(error); });
  SetRemoteAddress(peer.address().to_string());
  StartReading();
}

Server::Server(const Config& config)
    : config_(config),
      listenEndpoint_(tcp::v4(), config_.port),
      acceptor_(io_),
      udpSocket_(io_),
      datagramSender_(udp::v4(), 0) {
  // A throw here destroys the members, which closes whatever was opened.
  Checked("open", [&](auto& error) { acceptor_.open(listenEndpoint_.protocol(), error); });
  Checked("set_option", [&](auto& error) { acceptor_.set_option(tcp::acceptor::reuse_address(true), error); });
  Checked("bind", [&](auto& error) { acceptor_.bind(listenEndpoint_, error); });
  Checked("listen", [&](auto& error) { acceptor_.listen(boost::asio::socket_base::max_listen_connections, error); });

  tcp::endpoint bound;
  Checked("bind", [&](auto& error) { bound = acceptor_.local_endpoint(error); });
  localPort_ = bound.port();

  // Port 0 lets the system pick the TCP port; UDP follows it.
  const udp::endpoint udpEndpoint(udp::v4(), localPort_);
  Checked("open", [&](auto& error) { udpSocket_.open(udpEndpoint.protocol(), error); });
  Checked("bind", [&](auto& error) { udpSocket_.bind(udpEndpoint, error); });
}

Server::~Server() {
  sessions_.clear();
  dispatch_.reset();
  handler_.reset();
  boost::system::error_code ignored;
  udpSocket_.close(ignored);
  acceptor_.close(ignored);
  // io_ goes last (declared before the sockets): destroying it drops every
  // pending operation and with them the last references to the sessions.
}

uint16_t Server::LocalPort() const { return localPort_; }

void Server::Start(std::shared_ptr<Handler> handler) {
  handler_ = std::move(handler);
  dispatch_ = std::make_shared<Handler>([this](Command command) { Dispatch(std::move(command)); });
  ArmAccept();
  ArmReceive();

  auto guard = boost::asio::make_work_guard(io_);
  try {
    io_.run();
  } catch (...) {
    handler_.reset();
    throw;
  }
  handler_.reset();
}

void Server::Stop() {
  io_.stop();
  LogInfo("stop server");
}

void Server::ArmAccept() {
  auto session = std::make_shared<ServerSession>(io_);
  acceptor_.async_accept(session->Socket(), [this, session](const boost::system::error_code&) {
    // A failed accept leaves the socket unconnected; the peer endpoint
    // lookup below reports it.
    HandleAccept(session);
  });
}

void Server::HandleAccept(const std::shared_ptr<ServerSession>& session) {
  try {
    tcp::endpoint peer;
    Checked("remote_endpoint", [&](auto& error) { peer = session->Socket().remote_endpoint(error); });
    const std::string address = peer.address().to_string();

    if (IsBlocked(address)) {
      LogInfo("Blocked IP Address: %s", address);
      session->Close();
    } else if (ActiveSessionCount() >= config_.capacity) {
      LogInfo("Refused Session");
      session->SendNow(build::ServerFull());
      session->Close();
    } else {
      session->SetHandler(dispatch_);
      session->Start();
      sessions_.push_back(session);
      session->Send(build::Welcome());
    }
  } catch (const std::exception& e) {
    // Only this connection ends; the server goes on accepting.
    LogError(e.what());
    boost::system::error_code ignored;
    session->Socket().close(ignored);
  }

  ArmAccept();
  RemoveClosedSessions();
}

bool Server::IsBlocked(const std::string& address) const {
  return std::any_of(config_.blocking_address_patterns.begin(), config_.blocking_address_patterns.end(),
                     [&](const std::string& pattern) { return MatchWildcard(pattern, address); });
}

int32_t Server::ActiveSessionCount() const {
  int32_t count = 0;
  for (const auto& entry : sessions_) {
    if (auto session = entry.lock(); session && session->IsAlive()) ++count;
  }
  return count;
}

void Server::RemoveClosedSessions() {
  std::erase_if(sessions_, [](const std::weak_ptr<ServerSession>& entry) { return entry.expired(); });
  LogInfo("Active connection: %d", ActiveSessionCount());
}

void Server::Dispatch(Command command) {
  const std::shared_ptr<Session> session = command.Session().lock();
  // A session's own Logout notice carries no session and always goes through.
  // A Logout frame sent by a client is client traffic like any other and is
  // rate-checked, or flooding it would slip past both limits.
  if (command.Header() == number::Logout && !session) {
    Deliver(std::move(command));
    return;
  }
  if (!session) return;

  const double rate = session->GetReceiveRate();
  if (rate > static_cast<double>(config_.receive_limit_2)) {
    LogInfo("Banished session: %d", session->GetUserId());
    try {
      session->Close();
    } catch (const std::exception& e) {
      LogError(e.what());
    }
    return;
  }
  if (rate > static_cast<double>(config_.receive_limit_1)) {
    LogInfo("Receive limit exceeded: %d: %d byte/s", session->GetUserId(), rate);
    return;
  }
  Deliver(std::move(command));
}

void Server::Deliver(Command command) {
  if (!handler_ || !*handler_) return;
  // The handler ends its own failed commands; anything that still escapes
  // must not end the run loop for everybody.
  try {
    (*handler_)(std::move(command));
  } catch (const std::exception& e) {
    LogError(e.what());
  }
}

void Server::SendToAll(const Command& command) {
  for (const auto& entry : sessions_) {
    if (auto session = entry.lock()) session->Send(command);
  }
}

void Server::SendToOthers(const Command& command, const std::weak_ptr<Session>& sender) {
  const std::shared_ptr<Session> from = sender.lock();
  if (!from) return;
  for (const auto& entry : sessions_) {
    if (auto session = entry.lock(); session && session->DiffersFrom(*from)) session->Send(command);
  }
}

void Server::SendToOthersThrottled(const Command& command, const std::weak_ptr<Session>& sender) {
  const std::shared_ptr<Session> from = sender.lock();
  if (!from) return;
  for (const auto& entry : sessions_) {
    auto session = entry.lock();
    if (!session || !session->DiffersFrom(*from)) continue;
    if (session->GetSendRate() < static_cast<double>(session->GetSendRateLimit())) session->Send(command);
  }
}

void Server::SendToUser(const Command& command, uint32_t userId) {
  for (const auto& entry : sessions_) {
    auto session = entry.lock();
    if (session && static_cast<uint32_t>(session->GetUserId()) == userId) {
      session->Send(command);
      return;
    }
  }
}

void Server::SendDatagram(std::string bytes, const udp::endpoint& endpoint) {
  boost::asio::post(io_, [this, data = std::make_shared<const std::string>(std::move(bytes)), endpoint] {
    udpSocket_.async_send_to(boost::asio::buffer(*data), endpoint,
                             [data](const boost::system::error_code&, std::size_t) {});
  });
}

void Server::ArmReceive() {
  udpSocket_.async_receive_from(
      boost::asio::buffer(datagramBuffer_), datagramSender_,
      [this](const boost::system::error_code& error, std::size_t bytes) { OnDatagram(error, bytes); });
}

void Server::OnDatagram(const boost::system::error_code& error, std::size_t bytes) {
  if (bytes > 0) {
    HandleDatagram(std::string(datagramBuffer_.data(), std::min(bytes, datagramBuffer_.size())), datagramSender_);
  }
  if (error) {
    // The UDP port stops reading; TCP is not affected.
    LogError("%s", error.message());
    return;
  }
  ArmReceive();
}

void Server::HandleDatagram(const std::string& datagram, const udp::endpoint& sender) {
  if (static_cast<uint8_t>(datagram.front()) == number::StatusRequest) SendDatagram(StatusLine(), sender);
}

std::string Server::StatusLine() const {
  return StatusLine::Format({config_.server_name, version::Text, static_cast<int64_t>(ActiveSessionCount()),
                             config_.capacity, config_.stage});
}

void Server::SendTestPackets(const std::string& address, uint16_t port) {
  udp::resolver resolver(io_);
  udp::resolver::results_type results;
  // Numeric service only: the default "address configured" flag would refuse
  // IPv4 on a host whose only IPv4 address is the loopback.
  Checked("resolve", [&](auto& error) {
    results = resolver.resolve(udp::v4(), address, std::to_string(port), udp::resolver::numeric_service, error);
  });
  if (results.empty()) ThrowSocketError("resolve", boost::asio::error::host_not_found);
  const udp::endpoint target = results.begin()->endpoint();
  for (int i = 0; i < TestPacketCount; ++i) SendDatagram(TestPacketText, target);
}

}  // namespace network
