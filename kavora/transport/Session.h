#pragma once

#include <kavora/crypto/Encrypter.h>
#include <kavora/wire/Command.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/transport/ConnectionEvent.h>
#include <kavora/base/LineBudget.h>
#include <kavora/base/RateWindow.h>
#include <kavora/transport/ReceiveLimits.h>
#include <kavora/transport/Outbox.h>
#include <kavora/base/Clock.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kavora::transport {

class BroadcastLog;
class WriteBudget;

// One TCP connection: its socket and lifecycle, the read loop that cuts the
// incoming stream into frames and holds the sender to its receive limits,
// and the handler it hands each decoded command to, then tells once that the
// connection closed. What it sends goes through its Outbox (see there for the
// order every frame keeps). Always owned by shared pointers; pending
// operations keep it alive. What the handler knows of the player on it is the
// handler's own record, keyed by the connection.
class Session : public std::enable_shared_from_this<Session>, private Outbox::Owner {
 public:
  using Handler = std::function<void(ConnectionEvent)>;

  // Without `limits` every command is delivered, whatever the rate.
  explicit Session(boost::asio::io_context& io, std::shared_ptr<const ReceiveLimits> limits = nullptr);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Configures the socket and starts reading; defined by the derived class.
  virtual void Start() = 0;

  // The ways a connection ends. Each writes its own line or none; the
  // handler hears Closed once, whichever came first.
  //   Close    closes the socket only; a read in flight then ends the session
  //            (Closed). For a connection turned away before it is admitted,
  //            or one banished. Throws a system error "close: <message>".
  //   End      the peer misuses the connection: an ERROR line, then ends at once.
  //   Dismiss  ends at once without a line: the caller wrote why.
  // The read loop, the write path and the timers end it through Finish.
  virtual void Close();

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  void SetHandler(std::shared_ptr<Handler> handler) { handler_ = std::move(handler); }

  // Queues the command's frame, plain or enciphered as encryption is now
  // (Outbox::Send: from another thread the send is posted to the loop).
  // A session that ended or overflowed gets nothing encoded.
  void Send(const wire::Command& command);
  // One receiver's frame of a payload built once for many; see Outbox::Send.
  void SendPayload(std::string_view payload, int64_t now, bool throttled) { outbox_.Send(payload, now, throttled); }
  // Loop thread only: see Outbox::Follow and Outbox::SendPrepared.
  void Follow(const BroadcastLog* log, uint64_t cursor) { outbox_.Follow(log, cursor); }
  void ListBroadcasts() { outbox_.List(); }
  void SendPrepared(std::string_view payloads, std::span<const uint32_t> sizes) {
    outbox_.SendPrepared(payloads, sizes);
  }
  // Encodes and writes synchronously, bypassing the queue; failures go to stdout.
  void SendNow(const wire::Command& command);

  bool IsAlive() const { return alive_; }
  std::string RemoteAddress() const { return remoteAddress_; }
  wire::UserId User() const { return userId_; }
  // Broadcasts logged before the change reach the session as its user was.
  void SetUserId(wire::UserId id) {
    outbox_.SetReceiver(id);
    userId_ = id;
  }

  // Bytes per second in each direction's window.
  double ReceiveRate() const;
  double SendRate() const { return outbox_.SendRate(); }

  crypto::Encrypter& Cipher() { return encrypter_; }
  // Broadcasts logged before the change reach the session plain.
  void EnableEncryption() { outbox_.EnableCipher(); }

  // A line caused by this connection, within its share of the log.
  void ReportError(const std::string& message) { Lines().Error(message, remoteAddress_, userId_ != 0); }
  void ReportInfo(const std::string& message) { Lines().Info(message, remoteAddress_, userId_ != 0); }
  // The line that ends the connection: never held back by its share.
  void ReportEnd(bool error, const std::string& message) { Lines().Final(error, message, userId_ != 0); }
  // When Start admitted the connection; the login time is measured from here.
  std::chrono::steady_clock::time_point AdmittedAt() const { return admittedAt_; }
  // The same moment on the wall clock, as operators are shown it.
  std::chrono::system_clock::time_point ConnectedSince() const { return connectedSince_; }

  // What went through this connection: whole frames received and the bytes
  // they took, frames queued for it and the bytes written to its socket.
  struct TrafficCounts {
    uint64_t framesIn = 0;
    uint64_t bytesIn = 0;
    uint64_t framesOut = 0;
    uint64_t bytesOut = 0;
  };
  TrafficCounts Traffic() const;
  // The number operators know the connection by; 0 until the server admits it.
  uint64_t ConnectionId() const { return connectionId_; }
  void SetConnectionId(uint64_t id) { connectionId_ = id; }

  // Encoded bytes queued and not yet written; 0 once the session has ended
  // and let them go.
  std::size_t QueuedBytes() const { return outbox_.QueuedBytes(); }
  // The socket is still open: the connection takes a place.
  bool HoldsSocket() const { return socket_.is_open(); }
  // Counts this session's queued bytes in a budget shared with others.
  void SetWriteBudget(std::shared_ptr<WriteBudget> budget) {
    budget_ = budget;
    outbox_.SetWriteBudget(std::move(budget));
  }
  // Ends the connection unless its login is complete by then.
  void SetLoginDeadline(std::chrono::seconds limit);
  // The handler found the login complete: the deadline is off, and from
  // now on the connection is closed when it sends no frame for the idle time.
  void CompleteLogin();
  bool LoginComplete() const { return loginComplete_; }
  // Zero: never idle. Read when the login completes.
  void SetIdleTimeout(std::chrono::seconds limit) { idleTimeout_ = limit; }
  // The address as the per-address limits count it (see PeerGroupText).
  const std::string& AddressGroup() const { return addressGroup_; }
  void SetAddressGroup(std::string group) { addressGroup_ = std::move(group); }
  // The connection was closed for going over the higher receive limit.
  bool Banished() const { return banished_; }
  // An ERROR line, Closed to the handler, the socket closed and the queue let go.
  void End(const std::string& reason);
  // As End, without a line.
  void Dismiss();

 protected:
  // For Start: mark alive, remember the peer's address, arm the first read.
  void SetAlive() {
    alive_ = true;
    admittedAt_ = base::Clock::SteadyNow();
    connectedSince_ = base::Clock::WallNow();
  }
  void SetRemoteAddress(std::string address) { remoteAddress_ = std::move(address); }
  void StartReading();

 private:
  // The outbox's side (Outbox::Owner).
  std::shared_ptr<void> KeepAlive() override { return shared_from_this(); }
  void OnWriteFailed() override;
  void OnPeerNotReading(bool overflowed) override;

  void OnRead(const boost::system::error_code& error, std::size_t bytes);
  void OnFrame(std::string_view frame);
  // False when the sender is over a receive limit: the command is dropped,
  // or over the higher one, the connection closed.
  bool WithinReceiveLimits();
  // The one place a received command reaches the handler; nothing reaches it
  // once the session is ending.
  void Deliver(wire::Command command);
  // Ended, or closed.
  bool Ending() const { return !alive_ || !socket_.is_open(); }
  void ArmIdleTimer(std::chrono::steady_clock::time_point at);
  // The log share with the burst the limits set now.
  base::LineBudget& Lines();
  // The next read, unless the budget has paused reading (see WriteBudget):
  // then no more frames are taken, not even those already read.
  void ReadOn();
  // Reads go on after a pause.
  void Unpark();
  bool ReadsPaused() const;
  // Ends the session: Closed to the handler once (while alive), then closes
  // the socket, stops the timers and lets the queued frames go; nothing is
  // written after. Safe to repeat.
  void Finish();

  // Frames handed to the handler per read completion.
  static constexpr std::size_t MaxFramesPerRead = 4;

  boost::asio::ip::tcp::socket socket_;
  // Both directions' streams; the outbox moves the outgoing one.
  crypto::Encrypter encrypter_;
  boost::asio::streambuf readBuffer_;
  boost::asio::steady_timer loginTimer_;
  boost::asio::steady_timer idleTimer_;
  // The count of held-back log lines comes a second after the first of them.
  boost::asio::steady_timer heldBackTimer_;
  std::chrono::seconds idleTimeout_{0};
  // When the last frame that decoded arrived; a pause moves it on to its end.
  std::chrono::steady_clock::time_point lastFrameAt_ = base::Clock::TimerNow();
  // The budget holds this connection's reads: no timer judges the client
  // meanwhile.
  bool parked_ = false;
  // Bytes that waited while reads were held: they arrive at once when the
  // pause ends, and do not count in the receive window.
  std::size_t heldBytes_ = 0;
  // The frame being handled counts in the receive window.
  bool counting_ = true;
  bool loginComplete_ = false;
  bool banished_ = false;
  std::string addressGroup_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const ReceiveLimits> limits_;
  std::string remoteAddress_;
  bool alive_ = true;
  std::chrono::steady_clock::time_point admittedAt_ = base::Clock::SteadyNow();
  std::chrono::system_clock::time_point connectedSince_ = base::Clock::WallNow();
  uint64_t framesIn_ = 0;
  uint64_t bytesIn_ = 0;
  uint64_t connectionId_ = 0;
  base::RateWindow receiveWindow_;
  wire::UserId userId_ = wire::NoUser;
  base::LineBudget errorLines_;
  std::shared_ptr<WriteBudget> budget_;
  // Last: it refers to the socket and the cipher above.
  Outbox outbox_;
};

}  // namespace kavora::transport
