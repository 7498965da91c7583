/*
 * Drives a CommandHandler over real sessions without a listening server, all on the test's own
 * thread. Each peer is one end of a Unix socket pair whose other end belongs to a session, and
 * RigPeer splits and decodes what the session writes. Commands enter as events through Deliver or
 * as bytes through SendRaw. No thread runs the loop in the background, so each step pumps it, and
 * Settle keeps on until no login is pending and no session has bytes queued; only then are the
 * frames worth looking at.
 */
#include "support/HandlerRig.h"

#include "support/HandlerServer.h"

#include <kavora/base/LineBudget.h>
#include <kavora/base/Logger.h>
#include <kavora/client/RsaKeyPair.h>
#include <kavora/transport/WriteFlusher.h>
#include <kavora/wire/Bodies.h>
#include <kavora/wire/Command.h>
#include <kavora/wire/Frame.h>

#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

using namespace kavora;

namespace {

// A session on one end of a socket pair: reads as the server's do, from an
// address the test gives.
class RigSession final : public transport::Session {
 public:
  using Session::Session;
  void Start() override {
    SetAlive();
    // A Unix socket pair has no IP address to ask for, so one is set by hand before reading
    // starts.
    SetRemoteAddress("127.0.0.1");
    StartReading();
  }
};

// Told at the flusher's next tick, once that tick's batches are encoded and
// every write scheduled before it has started.
class TickProbe final : public transport::WriteFlusher::Sender {
 public:
  // The probe has no data of its own; it is scheduled only for the Flush call that marks the tick.
  bool StageBatch(transport::WriteFlusher::Staging&) override { return false; }
  void QueueStaged(const transport::WriteFlusher::Staging&) override {}
  void WriteAtOnce() override {}
  void Settle() override {}
  void Flush() override { ticked = true; }

  bool ticked = false;
};

// Rounds of Settle before it gives up: each is one flush tick and the writes after it.
constexpr int MaxSettleRounds = 1000;

}  // namespace

// The peer takes its key straight from the session, so it can read encrypted frames whether or not
// the key handed over at login was usable.
RigPeer::RigPeer(std::shared_ptr<transport::Session> session, int fd)
    : session_(std::move(session)), fd_(fd), cipher_(session_->Cipher().KeyMaterial()) {}

RigPeer::~RigPeer() { Closing(); }

void RigPeer::Closing() {
  if (fd_ >= 0) ::close(fd_);
  // Lets Closing run again from the destructor without closing a descriptor number that may have
  // been reused since.
  fd_ = -1;
}

void RigPeer::ReadAvailable() {
  if (fd_ < 0) return;
  char buffer[65536];
  for (;;) {
    // The session writes from this same thread, so a blocking read would wait for data that could
    // never come.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      bytes_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // Zero means the session's end was closed. EAGAIN only means that nothing more is waiting, and
    // EINTR tries again.
    if (n == 0) ended_ = true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ended_ = true;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  std::size_t start = 0;
  // Splits at each delimiter and leaves an unfinished tail in bytes_ for the next read: with | as
  // the delimiter, AB|CD|E gives the frames AB and CD and keeps E.
  for (std::size_t end; (end = bytes_.find(static_cast<char>(wire::FrameDelimiter), start)) != std::string::npos;
       start = end + 1) {
    const std::string raw = bytes_.substr(start, end - start);
    client::Received received;
    // Taken from the raw bytes, before decoding replaces them with header and body.
    received.encrypted = !raw.empty() && static_cast<uint8_t>(raw[0]) == 0xF1;
    const wire::DecodedFrame decoded = wire::DecodeFrame(raw, cipher_);
    received.header = decoded.header;
    received.body = decoded.body;
    if (received.header == wire::number::LoginAccepted) {
      const auto accepted = wire::LoginAccepted::Parse(received.body);
      const auto key = HandlerServer::SharedClientKey();
      // Only a blob that the shared key opens to the session's key
      // material, signed by the server, hands the user over.
      if (client::RsaKeyPair::Verify(HandlerServer::SharedSignature().PublicKeyDer(), accepted.keyBlob,
                                     accepted.signature)) {
        try {
          if (key->Decrypt(accepted.keyBlob) == session_->Cipher().KeyMaterial()) user_ = accepted.userId;
        } catch (const std::exception&) {
          // Sealed to another key.
        }
      }
    }
    frames_.push_back(std::move(received));
  }
  bytes_.erase(0, start);
}

std::vector<client::Received> RigPeer::TakeAll() {
  std::vector<client::Received> all(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
  frames_.clear();
  return all;
}

// Takes the first frame with this header and leaves earlier ones with other headers in place, so a
// test that cares about order across headers should use TakeAll.
std::optional<client::Received> RigPeer::Next(int32_t header) {
  for (auto it = frames_.begin(); it != frames_.end(); ++it) {
    if (it->header != header) continue;
    client::Received found = std::move(*it);
    frames_.erase(it);
    return found;
  }
  return std::nullopt;
}

// Looks only at frames already read and does not wait, so the loop must have settled before.
client::Received RigPeer::Expect(int32_t header) {
  auto found = Next(header);
  if (!found) throw std::runtime_error("no frame with header " + std::to_string(header));
  return std::move(*found);
}

base::Config HandlerRig::TestConfig() { return HandlerServer::TestConfig(); }

HandlerRig::HandlerRig(base::Config config, std::chrono::milliseconds removalDelay)
    : config_(std::move(config)),
      accounts_(removalDelay),
      work_(boost::asio::make_work_guard(io_)),
      limits_(std::make_shared<transport::ReceiveLimits>(transport::ReceiveLimits{
          config_.receive_limit_1, config_.receive_limit_2, base::LineBudget::BurstFor(config_.capacity)})),
      connections_(io_),
      handler_(std::make_unique<handler::CommandHandler>(connections_, accounts_, HandlerServer::SharedSignature(),
                                                         config_)),
      dispatch_(std::make_shared<transport::Session::Handler>(
          [this](transport::ConnectionEvent event) { Dispatch(std::move(event)); })) {}

HandlerRig::~HandlerRig() {
  connections_.Registry().Clear();
  for (auto& peer : peers_) {
    // The handler refers to this rig, so it is taken away before Dismiss, which then cannot call
    // back into a rig being torn down.
    peer->session_->SetHandler(nullptr);
    peer->session_->Dismiss();
  }
}

void HandlerRig::Dispatch(transport::ConnectionEvent event) {
  // The session leaves the registry before the handler hears of the close, so the handler no
  // longer finds it there. The event holds only a weak reference, which may have expired.
  if (event.kind == transport::ConnectionEvent::Kind::Closed) {
    if (const auto session = event.session.lock()) connections_.Registry().Leave(*session);
  }
  // An exception is logged here; otherwise it would come out of the loop and end the test step
  // that happened to be running it.
  try {
    (*handler_)(std::move(event));
  } catch (const std::exception& e) {
    base::LogError(e.what());
  }
}

RigPeer& HandlerRig::Connect() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  auto session = std::make_shared<RigSession>(io_, limits_);
  // The descriptor is a Unix socket, but the session only needs a connected stream, so it is
  // adopted as if it were TCP. The session now owns this end and the RigPeer the other.
  session->Socket().assign(boost::asio::ip::tcp::v4(), fds[0]);
  peers_.push_back(std::make_unique<RigPeer>(session, fds[1]));
  // Admitted as the server admits a connection.
  OnLoop([&] {
    // Negative timeouts in the settings are passed on as zero.
    connections_.Registry().Admit(
        session, ++lastConnectionId_, dispatch_,
        [this](transport::ConnectionEvent event) { Dispatch(std::move(event)); },
        std::chrono::seconds(std::max(config_.idle_timeout_seconds, 0)),
        std::chrono::seconds(std::max(config_.login_timeout_seconds, 0)));
  });
  Settle();
  RigPeer& peer = *peers_.back();
  peer.Expect(wire::number::Welcome);
  return peer;
}

// Goes through the whole login: an unknown user is told NoAccount, registers the shared public
// key, is accepted and then asks for the stage. Each Expect removes its frame, so those replies
// are gone from the queue when the test begins.
RigPeer& HandlerRig::LoggedIn() {
  RigPeer& peer = Connect();
  Send(peer, wire::number::Login, wire::Login{"", 2, 0}.Encode());
  peer.Expect(wire::number::NoAccount);
  Send(peer, wire::number::Register, HandlerServer::SharedClientKey()->PublicKeyDer());
  peer.Expect(wire::number::LoginAccepted);
  // Getting the frame is not enough: the user is set only if the signature verified and the key
  // blob opened to the session's key.
  if (peer.User() == wire::NoUser) throw std::runtime_error("LoginAccepted did not hand over a usable key");
  Send(peer, wire::number::StageRequest);
  peer.Expect(wire::number::Stage);
  peer.Expect(wire::number::CipherOn);
  return peer;
}

void HandlerRig::OnLoop(const std::function<void()>& job) {
  bool done = false;
  boost::asio::post(io_, [&] {
    job();
    done = true;
  });
  if (!RunUntil([&] { return done; })) throw std::runtime_error("the loop did not run the job");
}

// All commands run in one job, so nothing else on the loop comes between them. The session is
// checked before each, because an earlier command may have closed it, and the rest are then
// dropped.
void HandlerRig::Deliver(RigPeer& peer, const std::vector<wire::Command>& commands) {
  transport::Session& session = peer.Session();
  OnLoop([&] {
    for (const wire::Command& command : commands) {
      if (!session.IsAlive() || !session.HoldsSocket()) return;
      Dispatch(transport::ConnectionEvent::Received(session.weak_from_this(), command));
    }
  });
}

// Hands the command to the handler directly, past the socket and the frame decoding; SendRaw goes
// through both.
void HandlerRig::Send(RigPeer& peer, int32_t header, const std::string& body) {
  Deliver(peer, {wire::Command(header, body)});
  Settle();
}

void HandlerRig::SendRaw(RigPeer& peer, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a closed session would kill the test process with SIGPIPE.
    const ssize_t n = ::send(peer.fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // The session takes more once the loop runs.
      io_.run_one_for(std::chrono::milliseconds(1));
      // Emptying the peers' sockets lets a session whose own writes are held up go on.
      ReadPeers();
    } else {
      break;  // the session's end is closed: the rest is lost, as to a real peer
    }
  }
  Settle();
}

void HandlerRig::Close(RigPeer& peer) {
  peer.Closing();
  RunUntil([&] { return !peer.Session().HoldsSocket(); });
  Settle();
}

bool HandlerRig::Quiet() const {
  if (handler_->PendingLogins() != 0) return false;
  for (const auto& peer : peers_) {
    if (peer->session_->QueuedBytes() != 0) return false;
  }
  return true;
}

bool HandlerRig::ReadPeers() {
  bool got = false;
  for (auto& peer : peers_) {
    const std::size_t before = peer->frames_.size() + peer->bytes_.size();
    const bool ended = peer->ended_;
    peer->ReadAvailable();
    // End of stream counts as news too, even when no bytes came with it.
    got |= peer->frames_.size() + peer->bytes_.size() != before || peer->ended_ != ended;
  }
  return got;
}

bool HandlerRig::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ReadPeers();
    // Checked before the deadline, so a condition that already holds succeeds without running the
    // loop. Each pass waits at most 1 ms for work, which keeps the deadline in view on an idle
    // loop.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    io_.run_one_for(std::chrono::milliseconds(1));
  }
}

void HandlerRig::Settle() {
  transport::WriteFlusher& flusher = boost::asio::use_service<transport::WriteFlusher>(io_);
  for (int round = 0; round < MaxSettleRounds; ++round) {
    const bool quietBefore = Quiet();
    const auto probe = std::make_shared<TickProbe>();
    // Each round needs a new probe, since ticked is never set back.
    flusher.Schedule(probe);
    bool got = false;
    const bool settled = RunUntil([&] {
      got |= ReadPeers();
      return probe->ticked && Quiet();
    });
    if (!settled) {
      std::string why = probe->ticked ? "" : " no flush tick;";
      if (handler_->PendingLogins() != 0) why += " logins pending;";
      for (const auto& peer : peers_) {
        if (peer->session_->QueuedBytes() != 0) {
          why += " connection " + std::to_string(peer->session_->ConnectionId()) + " holds " +
                 std::to_string(peer->session_->QueuedBytes()) + " bytes;";
        }
      }
      throw std::runtime_error("the handler's work did not settle:" + why);
    }
    got |= ReadPeers();
    // A round that began with work pending is never the last, because finishing that work may have
    // started more.
    if (quietBefore && !got) return;
  }
  // Reached when round after round completed but none was quiet from the start, as with work that
  // keeps renewing itself.
  throw std::runtime_error("the handler's work did not settle");
}
