/*
 * Accepts TCP connections, admits them or turns them away, and passes their commands to one
 * handler, while a UDP socket on the same port number answers status requests. Every accept that
 * is not aborted leads to the next one, through ArmAccept or after a growing pause. Admitted
 * sessions get dispatch_ as their handler, so commands go through Dispatch for the rate check and
 * then to Deliver. sessions_ holds weak references, so each walk over it locks an entry and tests
 * its state before use. No mutex guards that list; its users must run on the thread that runs io_.
 */
#include "network/Server.h"

#include "network/CommandNumber.h"
#include "network/Fanout.h"
#include "network/MatchWildcard.h"
#include "network/Metrics.h"
#include "network/PeerAddress.h"
#include "network/SocketError.h"
#include "network/StatusLine.h"
#include "base/Logger.h"
#include "base/Version.h"

#include <boost/asio/ip/v6_only.hpp>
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

// The configured bind address; the configuration only lets numeric ones through.
boost::asio::ip::address ListenAddress(const std::string& text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(text, error);
  // Text that does not parse is reported under the same word as a failed bind, so the caller sees
  // one kind of failure for an unusable address.
  if (error) ThrowSocketError("bind", error);
  return address;
}

}  // namespace

// Any step may throw. HandleAccept catches that and closes the socket, and since it registers the
// session only after this returns, a half-started session never enters sessions_.
void Server::ServerSession::Start() {
  SetAlive();
  tcp::socket& socket = Socket();
  Checked("set_option", [&](auto& error) { socket.set_option(tcp::no_delay(true), error); });
  Checked("set_option", [&](auto& error) {
    socket.set_option(boost::asio::socket_base::receive_buffer_size(SocketReceiveBufferBytes), error);
  });
  tcp::endpoint peer;
  Checked("remote_endpoint", [&](auto& error) { peer = socket.remote_endpoint(error); });
  // Must be the same text form HandleAccept computes, because ConnectionCount compares the two
  // strings for the per-address limit.
  SetRemoteAddress(PeerAddressText(peer.address()));
  StartReading();
}

// Opens both sockets but starts no asynchronous work; that waits for Start. The order is fixed:
// options go between open and bind, and the UDP socket comes last because it needs the port number
// the TCP bind produced.
Server::Server(const Config& config, std::size_t writeBudgetBytes)
    : config_(config),
      listenEndpoint_(ListenAddress(config_.address), config_.port),
      acceptor_(io_),
      udpSocket_(io_),
      datagramSender_(udp::v4(), 0),
      acceptPause_(io_),
      writeBudget_(std::make_shared<WriteBudget>(writeBudgetBytes, [this] { EnforceWriteBudget(); })) {
  // A throw here destroys the members, which closes whatever was opened.
  Checked("open", [&](auto& error) { acceptor_.open(listenEndpoint_.protocol(), error); });
  // Has to precede bind to take effect; it lets a restarted server bind while old connections on
  // the port are still in TIME_WAIT.
  Checked("set_option", [&](auto& error) { acceptor_.set_option(tcp::acceptor::reuse_address(true), error); });
  // "::" takes IPv4 peers too, whatever the system's default says.
  if (listenEndpoint_.address().is_v6()) {
    Checked("set_option", [&](auto& error) { acceptor_.set_option(boost::asio::ip::v6_only(false), error); });
  }
  Checked("bind", [&](auto& error) { acceptor_.bind(listenEndpoint_, error); });
  Checked("listen", [&](auto& error) { acceptor_.listen(boost::asio::socket_base::max_listen_connections, error); });

  tcp::endpoint bound;
  Checked("bind", [&](auto& error) { bound = acceptor_.local_endpoint(error); });
  localPort_ = bound.port();

  // Port 0 lets the system pick the TCP port; UDP follows it.
  const udp::endpoint udpEndpoint(listenEndpoint_.address(), localPort_);
  Checked("open", [&](auto& error) { udpSocket_.open(udpEndpoint.protocol(), error); });
  if (udpEndpoint.address().is_v6()) {
    Checked("set_option", [&](auto& error) { udpSocket_.set_option(boost::asio::ip::v6_only(false), error); });
  }
  Checked("bind", [&](auto& error) { udpSocket_.bind(udpEndpoint, error); });
}

Server::~Server() {
  sessions_.clear();
  // Sessions were given their own reference to this function, so the reset drops only the server's
  // share.
  dispatch_.reset();
  handler_.reset();
  boost::system::error_code ignored;
  udpSocket_.close(ignored);
  acceptor_.close(ignored);
  // io_ goes last (declared before the sockets): destroying it drops every
  // pending operation and with them the last references to the sessions.
}

uint16_t Server::LocalPort() const { return localPort_; }

// Blocks until the loop ends. handler_ is released on both ways out, normal return and exception,
// so whatever it captures does not outlive the run; an exception still reaches the caller.
void Server::Start(std::shared_ptr<Handler> handler) {
  handler_ = std::move(handler);
  dispatch_ = std::make_shared<Handler>([this](Command command) { Dispatch(std::move(command)); });
  ArmAccept();
  ArmReceive();

  // Keeps run from returning when no operation is pending, for example after an aborted accept and
  // a failed UDP receive.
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
  // Makes run return as soon as it can; operations still pending are not completed, and they stay
  // with io_ until it is destroyed.
  io_.stop();
  LogInfo("stop server");
}

// The session is created before any peer exists because the accept needs its socket to accept
// into. The write budget is attached here too, so it is in place before anything can be queued.
void Server::ArmAccept() {
  std::shared_ptr<ServerSession> session;
  try {
    session = std::make_shared<ServerSession>(io_);
    session->SetWriteBudget(writeBudget_);
  } catch (const std::exception& e) {
    // Out of descriptors or memory: nothing to accept into yet.
    PauseAccepting(e.what(), nullptr);
    return;
  }
  AcceptInto(session);
}

void Server::AcceptInto(const std::shared_ptr<ServerSession>& session) {
  try {
    acceptor_.async_accept(session->Socket(), [this, session](const boost::system::error_code& error) {
      // The acceptor was closed or cancelled, so the chain ends here without arming another
      // accept.
      if (error == boost::asio::error::operation_aborted) return;
      if (error) {
        // Out of descriptors or buffers: retrying at once would only spin.
        PauseAccepting("accept: " + error.message(), session);
        return;
      }
      // One successful accept ends the back-off, so the next failure starts again from the
      // shortest pause.
      nextAcceptPause_ = FirstAcceptPause;
      HandleAccept(session);
    });
  } catch (const std::exception& e) {
    PauseAccepting(e.what(), session);
  }
}

// Successive failures double the wait up to LongestAcceptPause: a first pause of p is followed by
// 2p, then 4p. A session passed in is reused for the retry, which spares a new allocation and
// descriptor when those may be short; null makes ArmAccept build a fresh one.
void Server::PauseAccepting(const std::string& reason, std::shared_ptr<ServerSession> session) {
  const std::chrono::milliseconds pause = nextAcceptPause_;
  nextAcceptPause_ = std::min(pause * 2, LongestAcceptPause);
  try {
    LogError("%s; accepting again in %d ms", reason, pause.count());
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

// The candidate is not in sessions_ yet, so the counts cover only the others and reaching a limit
// is enough to refuse: with capacity 100 and 100 held, the next is turned away. A per-address
// limit of zero or less is switched off.
bool Server::Refuses(const std::string& address) const {
  if (ConnectionCount() >= config_.capacity) return true;
  const int32_t perAddress = config_.max_connections_per_address;
  return perAddress > 0 && ConnectionCount(address) >= perAddress;
}

void Server::HandleAccept(const std::shared_ptr<ServerSession>& session) {
  try {
    tcp::endpoint peer;
    Checked("remote_endpoint", [&](auto& error) { peer = session->Socket().remote_endpoint(error); });
    const std::string address = PeerAddressText(peer.address());
    Metrics::Add(Metrics::Instance().connectionsAccepted);

    // Blocking is tested before capacity, so a blocked address is closed without a reply even when
    // the server is full, while a refused one is told why.
    if (IsBlocked(address)) {
      Metrics::Add(Metrics::Instance().connectionsBlocked);
      LogInfo("Blocked IP Address: %s", address);
      session->Close();
    } else if (Refuses(address)) {
      Metrics::Add(Metrics::Instance().connectionsRefused);
      LogInfo("Refused Session");
      // Written synchronously because the socket closes on the next line; a queued frame would not
      // get out in time.
      session->SendNow(build::ServerFull());
      session->Close();
    } else {
      // The handler is set before reading starts, since a session without one discards its frames.
      // Registration follows Start, and the welcome goes last, once the session is alive and able
      // to send.
      session->SetHandler(dispatch_);
      session->Start();
      sessions_.push_back(session);
      if (config_.login_timeout_seconds > 0) {
        session->SetLoginDeadline(std::chrono::seconds(config_.login_timeout_seconds));
      }
      session->Send(build::Welcome());
    }
  } catch (const std::exception& e) {
    // Only this connection ends; the server goes on accepting.
    LogError(e.what());
    boost::system::error_code ignored;
    session->Socket().close(ignored);
  }

  // Reached after admission, refusal and failure alike, which keeps the listener going. The
  // cleanup comes after it, so an error there cannot hold up the next accept.
  ArmAccept();
  try {
    RemoveClosedSessions();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
}

// Ends sessions from the longest queue down until the total fits. With a limit of 100 and queues
// of 70, 50 and 20, ending the first leaves 70 and the loop stops.
void Server::EnforceWriteBudget() {
  while (writeBudget_->Exceeded()) {
    std::shared_ptr<ServerSession> longest;
    for (const auto& entry : sessions_) {
      auto session = entry.lock();
      if (session && (!longest || session->QueuedBytes() > longest->QueuedBytes())) longest = session;
    }
    // Nothing left here can be freed, although the budget is still exceeded; without this return
    // the loop would never finish.
    if (!longest || longest->QueuedBytes() == 0) return;
    const std::size_t total = writeBudget_->Total();
    // Ending lets its queue go at once, so the loop makes progress.
    longest->End(FormatText("Write queues hold %d bytes, over %d; ending the longest, %d bytes to %s", total,
                            writeBudget_->Limit(), longest->QueuedBytes(), longest->GetRemoteAddress()));
  }
}

bool Server::IsBlocked(const std::string& address) const {
  return std::any_of(config_.blocking_address_patterns.begin(), config_.blocking_address_patterns.end(),
                     [&](const std::string& pattern) { return MatchWildcard(pattern, address); });
}

// Counts by HoldsSocket where ActiveSessionCount uses IsAlive: admission limits follow the sockets
// in use, the status line follows live sessions.
int32_t Server::ConnectionCount() const {
  int32_t count = 0;
  for (const auto& entry : sessions_) {
    if (auto session = entry.lock(); session && session->HoldsSocket()) ++count;
  }
  return count;
}

int32_t Server::ConnectionCount(const std::string& address) const {
  int32_t count = 0;
  for (const auto& entry : sessions_) {
    auto session = entry.lock();
    if (session && session->HoldsSocket() && session->GetRemoteAddress() == address) ++count;
  }
  return count;
}

int32_t Server::ActiveSessionCount() const {
  int32_t count = 0;
  for (const auto& entry : sessions_) {
    if (auto session = entry.lock(); session && session->IsAlive()) ++count;
  }
  return count;
}

void Server::RemoveClosedSessions() {
  // Drops only entries whose session object is gone. One that has ended but is still referenced by
  // a pending operation stays listed, which is why senders also test IsAlive.
  std::erase_if(sessions_, [](const std::weak_ptr<ServerSession>& entry) { return entry.expired(); });
  LogInfo("Active connection: %d", ActiveSessionCount());
}

// The higher limit is tested first, or the lower one would catch its cases too. With limits of
// 1000 and 5000, a rate of 800 is delivered, 3000 loses the command but keeps the connection, and
// 6000 closes it. A rate equal to a limit passes it.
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
    Metrics::Add(Metrics::Instance().connectionsBanished);
    LogInfo("Banished session: %d", session->GetUserId());
    try {
      session->Close();
    } catch (const std::exception& e) {
      LogError(e.what());
    }
    return;
  }
  if (rate > static_cast<double>(config_.receive_limit_1)) {
    Metrics::Add(Metrics::Instance().commandsDropped);
    LogInfo("Receive limit exceeded: %d: %d byte/s", session->GetUserId(), rate);
    return;
  }
  Deliver(std::move(command));
}

void Server::Deliver(Command command) {
  // handler_ is null outside Start and may also hold an empty function; the command is dropped in
  // both cases.
  if (!handler_ || !*handler_) return;
  // The handler ends its own failed commands; anything that still escapes
  // must not end the run loop for everybody.
  try {
    (*handler_)(std::move(command));
  } catch (const std::exception& e) {
    LogError(e.what());
  }
}

Server::Load Server::CurrentLoad() const {
  Load load;
  for (const auto& entry : sessions_) {
    const auto session = entry.lock();
    if (!session) continue;
    // Added before the IsAlive test, because an ended session's queue still occupies memory. A
    // live session with user id 0 counts as a connection but not as a user.
    load.queuedWriteBytes += session->QueuedBytes();
    if (!session->IsAlive()) continue;
    ++load.connections;
    if (session->GetUserId() != 0) ++load.users;
  }
  return load;
}

void Server::SendToAll(const Command& command) {
  // Built once outside the loop and shared by all receivers, so the work common to them is not
  // repeated for each.
  const Fanout fanout(command, io_);
  for (const auto& entry : sessions_) {
    if (auto session = entry.lock(); session && session->IsAlive()) fanout.To(*session);
  }
}

void Server::SendToOthers(const Command& command, const std::weak_ptr<Session>& sender) {
  const std::shared_ptr<Session> from = sender.lock();
  // A sender that is already gone means nobody is sent anything, since there is no session left to
  // tell the others from.
  if (!from) return;
  const Fanout fanout(command, io_);
  for (const auto& entry : sessions_) {
    auto session = entry.lock();
    if (session && session->IsAlive() && session->DiffersFrom(*from)) fanout.To(*session);
  }
}

void Server::SendToOthersThrottled(const Command& command, const std::weak_ptr<Session>& sender) {
  const std::shared_ptr<Session> from = sender.lock();
  if (!from) return;
  const Fanout fanout(command, io_);
  for (const auto& entry : sessions_) {
    auto session = entry.lock();
    if (session && session->IsAlive() && session->DiffersFrom(*from)) fanout.ToThrottled(*session);
  }
}

// Stops at the first live match, so at most one session receives the command; with no match
// nothing is sent or reported.
void Server::SendToUser(const Command& command, uint32_t userId) {
  for (const auto& entry : sessions_) {
    auto session = entry.lock();
    if (session && session->IsAlive() && static_cast<uint32_t>(session->GetUserId()) == userId) {
      session->Send(command);
      return;
    }
  }
}

void Server::SendDatagram(std::string bytes, const udp::endpoint& endpoint) {
  // An IPv6 socket reaches IPv4 peers through their mapped address.
  udp::endpoint target = endpoint;
  if (listenEndpoint_.address().is_v6() && endpoint.address().is_v4()) {
    target.address(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, endpoint.address().to_v4()));
  }
  // Posting keeps the socket on the loop's thread whichever thread calls. The send does not copy
  // its buffer, so the completion handler holds data until the send is done; its result is
  // ignored, as delivery over UDP is not guaranteed anyway.
  boost::asio::post(io_, [this, data = std::make_shared<const std::string>(std::move(bytes)), target] {
    udpSocket_.async_send_to(boost::asio::buffer(*data), target,
                             [data](const boost::system::error_code&, std::size_t) {});
  });
}

// There is one buffer and one sender endpoint, so only one receive may be pending. OnDatagram
// re-arms after the datagram has been copied out and handled.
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

// Needs a non-empty datagram, as front is undefined on an empty string; OnDatagram's byte count
// test ensures that. Only the first byte decides, and other datagrams are ignored.
void Server::HandleDatagram(const std::string& datagram, const udp::endpoint& sender) {
  if (static_cast<uint8_t>(datagram.front()) == number::StatusRequest) SendDatagram(StatusLine(), sender);
}

std::string Server::StatusLine() const {
  // Before the double colon the name finds the class and not this method, so this is no recursion.
  return StatusLine::Format({config_.server_name, version::Text, static_cast<int64_t>(ActiveSessionCount()),
                             config_.capacity, config_.stage});
}

// Numeric input needs no name lookup, so resolving here does not wait on DNS. Bad input throws
// before anything is sent; otherwise the packets are queued on the loop and leave after this
// returns or while it runs.
void Server::SendTestPackets(const std::string& address, uint16_t port) {
  udp::resolver resolver(io_);
  udp::resolver::results_type results;
  // Numeric only: the default "address configured" flag would refuse IPv4 on
  // a host whose only IPv4 address is the loopback. Either family resolves,
  // for IPv6 peers of a server bound to "::".
  Checked("resolve", [&](auto& error) {
    results = resolver.resolve(address, std::to_string(port),
                               udp::resolver::numeric_host | udp::resolver::numeric_service, error);
  });
  if (results.empty()) ThrowSocketError("resolve", boost::asio::error::host_not_found);
  const udp::endpoint target = results.begin()->endpoint();
  for (int i = 0; i < TestPacketCount; ++i) SendDatagram(TestPacketText, target);
}

}  // namespace network
