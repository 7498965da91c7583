#include <kavora/listener/Server.h>

#include <kavora/base/Metrics.h>
#include <kavora/base/UsableCpus.h>
#include <kavora/base/LineBudget.h>
#include <kavora/base/SocketError.h>
#include <kavora/transport/WriteFlusher.h>
#include <kavora/wire/StatusLine.h>
#include <kavora/base/Logger.h>
#include <kavora/base/Version.h>
#include <kavora/base/Clock.h>
#include <kavora/base/LoopThread.h>

#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace kavora::listener {

namespace {

// The configured count, or for 0 one per CPU the process may use, at most 8.
std::size_t RelayThreadsFor(int32_t configured) {
  if (configured > 0) return static_cast<std::size_t>(configured);
  return std::min<std::size_t>(base::UsableCpus(), 8);
}

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// The configured bind address; the configuration only lets numeric ones through.
boost::asio::ip::address ListenAddress(const std::string& text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(text, error);
  if (error) base::ThrowSocketError("bind", error);
  return address;
}

transport::ReceiveLimits LimitsOf(const base::Config& config) {
  return {config.receive_limit_1, config.receive_limit_2, base::LineBudget::BurstFor(config.capacity)};
}

// A connection that ended while it waited in the listen queue: the next one
// is taken instead, without a pause.
bool PeerLeftQueue(const boost::system::error_code& error) {
  return error == boost::asio::error::connection_aborted ||
         (error.category() == boost::system::system_category() && error.value() == EPROTO);
}

StatusPolicy StatusPolicyOf(const base::Config& config) {
  return StatusPolicy{config.status_udp, config.status_queries_per_address, config.status_queries_per_second,
                      config.ipv6_prefix_length};
}

}  // namespace

Server::Server(const base::Config& config, std::size_t writeBudgetBytes)
    : config_(config),
      receiveLimits_(std::make_shared<transport::ReceiveLimits>(LimitsOf(config_))),
      listenEndpoint_(ListenAddress(config_.address), config_.port),
      acceptor_(io_),
      acceptPause_(io_),
      writeBudget_(std::make_shared<transport::WriteBudget>(writeBudgetBytes, [this] { EnforceWriteBudget(); })),
      pauseLimit_(io_),
      registry_(io_),
      gate_(config_.bans_file, admission::Gate::Policy::Of(config_)),
      operators_(io_, registry_, [this] { Stop(); }) {
  boost::asio::use_service<transport::WriteFlusher>(io_).SetRelayThreads(RelayThreadsFor(config_.relay_threads));
  writeBudget_->OnPause([this] { LimitPause(); });
  // A throw here destroys the members, which closes whatever was opened.
  // Port 0 lets the system pick the TCP port and UDP follows it; should that
  // UDP port be taken already, another pick is tried.
  for (int attempt = 1;; ++attempt) {
    Listen();
    try {
      status_.emplace(io_, udp::endpoint(listenEndpoint_.address(), localPort_), [this] { return StatusLine(); });
      status_->SetPolicy(StatusPolicyOf(config_));
      return;
    } catch (const base::SocketError& e) {
      if (listenEndpoint_.port() != 0 || e.code() != boost::asio::error::address_in_use ||
          attempt == MaxPortPicks) {
        throw;
      }
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
}

void Server::Listen() {
  base::CheckedSocketCall("open", [&](auto& error) { acceptor_.open(listenEndpoint_.protocol(), error); });
  base::CheckedSocketCall("set_option",
                    [&](auto& error) { acceptor_.set_option(tcp::acceptor::reuse_address(true), error); });
  // "::" takes IPv4 peers too, whatever the system's default says.
  if (listenEndpoint_.address().is_v6()) {
    base::CheckedSocketCall("set_option",
                      [&](auto& error) { acceptor_.set_option(boost::asio::ip::v6_only(false), error); });
  }
  base::CheckedSocketCall("bind", [&](auto& error) { acceptor_.bind(listenEndpoint_, error); },
                    base::SocketPlace("game TCP socket", listenEndpoint_.address(), listenEndpoint_.port()));
  base::CheckedSocketCall("listen",
                    [&](auto& error) { acceptor_.listen(boost::asio::socket_base::max_listen_connections, error); });
  // Waiting connections are taken in a row until none is left, so accepting
  // must not block, and a connection gone from the queue must be reported
  // rather than waited out.
  base::CheckedSocketCall("set_option", [&](auto& error) { acceptor_.non_blocking(true, error); });
  base::CheckedSocketCall("set_option", [&](auto& error) {
    acceptor_.set_option(tcp::acceptor::enable_connection_aborted(true), error);
  });

  tcp::endpoint bound;
  base::CheckedSocketCall("bind", [&](auto& error) { bound = acceptor_.local_endpoint(error); });
  localPort_ = bound.port();
}

Server::~Server() {
  writeBudget_->OnPause(nullptr);
  registry_.Clear();
  dispatch_.reset();
  handler_.reset();
  status_->Close();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // io_ goes last (declared before the sockets): destroying it drops every
  // pending operation and with them the last references to the sessions.
}

void Server::SetConfig(const base::Config& config) {
  base::AssertOnLoop(io_);
  config_ = config;
  *receiveLimits_ = LimitsOf(config_);
  gate_.SetPolicy(admission::Gate::Policy::Of(config_));
  status_->SetPolicy(StatusPolicyOf(config_));
}

void Server::Start(std::shared_ptr<Handler> handler) {
  const base::LoopThread::Mark loop(io_);
  handler_ = std::move(handler);
  dispatch_ = std::make_shared<Handler>([this](transport::ConnectionEvent event) { OnEvent(std::move(event)); });
  ArmAccept();
  status_->StartReceiving();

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
  base::LogInfo("stop server");
}

void Server::ArmAccept() {
  if (auto session = NextSession()) AcceptInto(session);
}

std::shared_ptr<transport::ServerSession> Server::NextSession() {
  try {
    auto session = std::make_shared<transport::ServerSession>(io_, receiveLimits_);
    session->SetWriteBudget(writeBudget_);
    return session;
  } catch (const std::exception& e) {
    // Out of descriptors or memory: nothing to accept into yet.
    PauseAccepting(e.what(), nullptr);
    return nullptr;
  }
}

void Server::AcceptInto(const std::shared_ptr<transport::ServerSession>& session) {
  try {
    acceptor_.async_accept(session->Socket(), [this, session](const boost::system::error_code& error) {
      if (error == boost::asio::error::operation_aborted) return;
      if (PeerLeftQueue(error)) {
        AcceptInto(session);
      } else if (Accepted(error, session)) {
        OnAccepted(session);
      }
    });
  } catch (const std::exception& e) {
    PauseAccepting(e.what(), session);
  }
}

void Server::OnAccepted(std::shared_ptr<transport::ServerSession> session) {
  // The connections already waiting are taken now: one accept per loop turn
  // admits a burst only as fast as the loop turns, and a turn is long while
  // many sessions relay.
  for (int accepts = 1;;) {
    auto next = HandleAccept(session);
    if (!next) return;
    boost::system::error_code error;
    do {
      if (accepts++ == MaxAcceptsPerTurn) {
        AcceptInto(next);
        return;
      }
      acceptor_.accept(next->Socket(), error);  // non-blocking: would_block once none waits
    } while (PeerLeftQueue(error));
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
      AcceptInto(next);
      return;
    }
    if (!Accepted(error, next)) return;
    session = std::move(next);
  }
}

bool Server::Accepted(const boost::system::error_code& error, const std::shared_ptr<transport::ServerSession>& session) {
  if (error) {
    // Out of descriptors or buffers: retrying at once would only spin.
    PauseAccepting("accept: " + error.message(), session);
    return false;
  }
  nextAcceptPause_ = FirstAcceptPause;
  return true;
}

void Server::PauseAccepting(const std::string& reason, std::shared_ptr<transport::ServerSession> session) {
  const std::chrono::milliseconds pause = nextAcceptPause_;
  nextAcceptPause_ = std::min(pause * 2, LongestAcceptPause);
  try {
    base::LogError("%s; accepting again in %d ms", reason, pause.count());
  } catch (const std::exception&) {
    // The pause matters more than its line.
  }
  acceptPause_.expires_after(pause);
  acceptPause_.async_wait([this, session = std::move(session)](const boost::system::error_code& error) {
    if (error) return;
    if (session) {
      AcceptInto(session);
    } else {
      ArmAccept();
    }
  });
}

std::shared_ptr<transport::ServerSession> Server::HandleAccept(const std::shared_ptr<transport::ServerSession>& session) {
  try {
    tcp::endpoint peer;
    base::CheckedSocketCall("remote_endpoint", [&](auto& error) { peer = session->Socket().remote_endpoint(error); });
    base::Metrics::Add(base::Metrics::Instance().connectionsAccepted);

    const admission::Gate::Occupancy occupancy{
        ConnectionCount(), [this](const std::string& group) { return ConnectionCount(group); }, Draining()};
    const admission::Gate::Verdict verdict = gate_.Judge(peer.address(), occupancy);
    using Kind = admission::Gate::Verdict::Kind;
    switch (verdict.kind) {
      case Kind::Admit:
        session->SetAddressGroup(verdict.group);
        Admit(session);
        break;
      case Kind::Blocked:
        base::Metrics::Add(base::Metrics::Instance().connectionsBlocked);
        base::LogInfoLimited(verdict.line);
        session->Close();
        break;
      case Kind::Autobanned:
        base::Metrics::Add(base::Metrics::Instance().connectionsRefused);
        session->SendNow(wire::build::ServerFull());
        session->Close();
        return NextSession();
      case Kind::Full:
      case Kind::OverAddressLimit:
        base::Metrics::Add(base::Metrics::Instance().connectionsRefused);
        base::LogInfoLimited(verdict.line);
        session->SendNow(wire::build::ServerFull());
        session->Close();
        // A full server is no player's misuse: retrying at it bans nobody.
        if (verdict.kind == Kind::OverAddressLimit) NoteMisuse(verdict.group);
        break;
    }
  } catch (const std::exception& e) {
    // Only this connection ends; the server goes on accepting.
    base::LogErrorLimited(e.what());
    boost::system::error_code ignored;
    session->Socket().close(ignored);
  }

  auto next = NextSession();
  try {
    base::LogInfoLimited(base::FormatText("Active connection: %d", ActiveSessionCount()));
  } catch (const std::exception& e) {
    base::LogErrorLimited(e.what());
  }
  return next;
}

void Server::NoteMisuse(const std::string& group) {
  if (const auto line = gate_.NoteMisuse(group)) base::LogInfoLimited(*line);
}

void Server::Admit(const std::shared_ptr<transport::ServerSession>& session) {
  registry_.Admit(
      session, ++lastConnectionId_, dispatch_, [this](transport::ConnectionEvent event) { Deliver(std::move(event)); },
      std::chrono::seconds(std::max(config_.idle_timeout_seconds, 0)),
      std::chrono::seconds(std::max(config_.login_timeout_seconds, 0)));
}

void Server::EnforceWriteBudget() {
  while (writeBudget_->Exceeded()) {
    const std::shared_ptr<transport::Session> longest = registry_.LongestQueue();
    if (!longest || longest->QueuedBytes() == 0) return;
    const std::size_t total = writeBudget_->Total();
    // Ending lets its queue go at once, so the loop makes progress.
    longest->End(base::FormatText("Write queues hold %d bytes, over %d; ending the longest, %d bytes to %s", total,
                            writeBudget_->Limit(), longest->QueuedBytes(), longest->RemoteAddress()));
  }
}

void Server::LimitPause() {
  // Past the bound the pause ends whatever the lag: what is still queued
  // then belongs to receivers that lag, whose state records are superseded.
  pauseLimit_.expires_after(transport::MaxReadPause);
  pauseLimit_.async_wait([this](const boost::system::error_code& error) {
    if (!error) writeBudget_->EndPause();
  });
}

void Server::OnEvent(transport::ConnectionEvent event) {
  if (event.kind == transport::ConnectionEvent::Kind::Closed) {
    if (const auto session = event.session.lock()) {
      registry_.Leave(*session);
      if (session->Banished()) NoteMisuse(session->AddressGroup());
    }
    Deliver(std::move(event));
    operators_.ConnectionClosed();
    return;
  }
  Deliver(std::move(event));
}

void Server::Deliver(transport::ConnectionEvent event) {
  base::AssertOnLoop(io_);
  if (!handler_ || !*handler_) return;
  // The handler ends its own failed commands; anything that still escapes
  // must not end the run loop for everybody.
  try {
    (*handler_)(std::move(event));
  } catch (const std::exception& e) {
    base::LogError(e.what());
  }
}

void Server::SendToOthers(const wire::Command& command, const transport::Session& sender) {
  registry_.SendToOthers(command, sender);
}

void Server::SendToOthersThrottled(const wire::Command& command, const transport::Session& sender) {
  registry_.SendToOthersThrottled(command, sender);
}

std::string Server::StatusLine() const {
  return wire::StatusLine::Format({config_.server_name, base::version::Text, static_cast<int64_t>(ActiveSessionCount()),
                             config_.capacity, config_.stage});
}

}  // namespace kavora::listener
