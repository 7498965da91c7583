#pragma once

#include <kavora/crypto/Encrypter.h>
#include <kavora/wire/Command.h>
#include <kavora/network/BroadcastLog.h>
#include <kavora/network/CommandHold.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/network/ConnectionEvent.h>
#include <kavora/network/LineBudget.h>
#include <kavora/network/RateWindow.h>
#include <kavora/network/ReceiveLimits.h>
#include <kavora/network/WriteBudget.h>
#include <kavora/network/WriteFlusher.h>
#include <kavora/network/WriteQueue.h>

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
#include <vector>

namespace kavora::network {

// One TCP connection: cuts the incoming stream into frames, holds the sender
// to its receive limits and hands each decoded command to the handler, then
// tells it once that the connection closed; encodes commands into frames and
// writes them in Send order. Always owned by shared pointers; pending
// operations keep it alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Handler = std::function<void(ConnectionEvent)>;

  // Without `limits` every command is delivered, whatever the rate.
  explicit Session(boost::asio::io_context& io, std::shared_ptr<const ReceiveLimits> limits = nullptr);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Configures the socket and starts reading; defined by the derived class.
  virtual void Start() = 0;
  // Closes the socket; throws a system error "close: <message>".
  virtual void Close();

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  void SetHandler(std::shared_ptr<Handler> handler) { handler_ = std::move(handler); }

  // Queues the command's frame, plain or enciphered as encryption is now.
  // On the loop it is encoded at once (advancing the cipher stream); from
  // another thread the whole send is posted to the loop and happens there.
  // A session that ended or overflowed gets nothing encoded.
  void Send(const wire::Command& command);
  // One receiver's frame of a payload built once for many (EncodePayload):
  // its cipher layer and stuffing go straight into the queue. `now` is the
  // caller's one clock read for the whole broadcast; a `throttled` frame is
  // dropped while the send rate is at its limit.
  void SendPayload(std::string_view payload, int64_t now, bool throttled);
  // Loop thread only. The session takes the broadcasts of `log` from the
  // position `cursor` on: they are encoded when the session next sends
  // directly, changes its user or cipher, or is listed with the flusher, in
  // order with every other send. Null stops it.
  void Follow(const BroadcastLog* log, uint64_t cursor);
  // Encodes and writes synchronously, bypassing the queue; failures go to stdout.
  void SendNow(const wire::Command& command);

  bool IsAlive() const { return alive_; }
  std::string GetRemoteAddress() const { return remoteAddress_; }
  wire::UserId GetUserId() const { return userId_; }
  // Broadcasts logged before the change reach the session as its user was.
  void SetUserId(wire::UserId id) {
    CatchUp();
    userId_ = id;
  }
  uint16_t GetUdpPort() const { return udpPort_; }
  void SetUdpPort(uint16_t port) { udpPort_ = port; }
  int32_t GetSendRateLimit() const { return sendRateLimit_; }

  // Bytes per second in each direction's window.
  double GetReceiveRate() const;
  double GetSendRate() const;

  crypto::Encrypter& GetEncrypter() { return encrypter_; }
  // Where this connection's commands wait while its login is finished off the loop.
  CommandHold& Hold() { return hold_; }
  void EnableEncryption() {
    CatchUp();
    encrypted_ = true;
  }

  // A line caused by this connection, within its share of the log.
  void ReportError(const std::string& message) { errorLines_.Error(message, remoteAddress_, userId_ != 0); }
  void ReportInfo(const std::string& message) { errorLines_.Info(message, remoteAddress_, userId_ != 0); }
  // When Start admitted the connection; the login time is measured from here.
  std::chrono::steady_clock::time_point AdmittedAt() const { return admittedAt_; }
  // The same moment on the wall clock, as operators are shown it.
  std::chrono::system_clock::time_point ConnectedSince() const { return connectedSince_; }

  // What went through this connection: whole frames received and the bytes
  // they took, frames queued for it and the bytes written to its socket.
  struct Traffic {
    uint64_t framesIn = 0;
    uint64_t bytesIn = 0;
    uint64_t framesOut = 0;
    uint64_t bytesOut = 0;
  };
  const Traffic& GetTraffic() const { return traffic_; }
  // The number operators know the connection by; 0 until the server admits it.
  uint64_t ConnectionId() const { return connectionId_; }
  void SetConnectionId(uint64_t id) { connectionId_ = id; }

  // Encoded bytes queued and not yet written; 0 once the session has ended
  // and let them go.
  std::size_t QueuedBytes() const { return accounted_; }
  // The socket is still open: the connection takes a place.
  bool HoldsSocket() const { return socket_.is_open(); }
  // Counts this session's queued bytes in a budget shared with others.
  void SetWriteBudget(std::shared_ptr<WriteBudget> budget) { budget_ = std::move(budget); }
  // Ends the connection unless its login is complete by then.
  void SetLoginDeadline(std::chrono::seconds limit);
  // The login is complete once a valid key was accepted (LoginAccepted went
  // out) and the stage was requested, in either order. From then on the
  // connection is closed when it sends no frame for the idle time.
  void MarkKeyAccepted();
  void MarkStageRequested();
  bool LoginComplete() const { return keyAccepted_ && stageRequested_; }
  // Zero: never idle. Read when the login completes.
  void SetIdleTimeout(std::chrono::seconds limit) { idleTimeout_ = limit; }
  // The address as the per-address limits count it (see PeerGroupText).
  const std::string& GetAddressGroup() const { return addressGroup_; }
  void SetAddressGroup(std::string group) { addressGroup_ = std::move(group); }
  // The connection was closed for going over the higher receive limit.
  bool Banished() const { return banished_; }
  // The frames of many commands whose payloads (EncodePayload) lie back to
  // back in `payloads`, `sizes` giving each one's length: enciphered in one
  // pass and queued, in order with every other send. Loop thread only.
  void SendPrepared(std::string_view payloads, std::span<const uint32_t> sizes);
  // When the handler last sent this connection the whole user list, and
  // whether one is owed to it; the handler spaces the lists out.
  std::chrono::steady_clock::time_point LastUserList() const { return lastUserList_; }
  void SetLastUserList(std::chrono::steady_clock::time_point at) { lastUserList_ = at; }
  bool UserListOwed() const { return userListOwed_; }
  void SetUserListOwed(bool owed) { userListOwed_ = owed; }
  // Ends a connection the peer misuses: an ERROR line, the Logout notice, and
  // the socket closed.
  void End(const std::string& reason);
  // Ends the connection as End does, without a line: the caller wrote why.
  void Dismiss();

 protected:
  // For Start: mark alive, remember the peer's address, arm the first read.
  void SetAlive() {
    alive_ = true;
    admittedAt_ = std::chrono::steady_clock::now();
    connectedSince_ = std::chrono::system_clock::now();
  }
  void SetRemoteAddress(std::string address) { remoteAddress_ = std::move(address); }
  void StartReading();

 private:
  friend class WriteFlusher;

  void OnRead(const boost::system::error_code& error, std::size_t bytes);
  void OnFrame(std::string_view frame);
  // False when the sender is over a receive limit: the command is dropped,
  // or over the higher one, the connection closed.
  bool WithinReceiveLimits();
  // The one place a received command reaches the handler; nothing reaches it
  // once the session is ending.
  void Deliver(wire::Command command);
  // Ended, closed, or about to end for an overflowed queue.
  bool Ending() const { return !alive_ || overflowed_ || !socket_.is_open(); }
  // Loop thread only: the followed log's broadcasts not yet encoded, into the queue.
  void CatchUp();
  // CatchUp in steps, so that the flusher can encipher several sessions'
  // batches side by side: the frames judged and their payloads staged (true),
  // or, when a frame could reach the send limit, queued one by one at once;
  // then, once `staged.cipher` has run over the bytes, their frames queued.
  bool StageLogged(WriteFlusher::Staging& staged);
  void QueueStaged(const WriteFlusher::Staging& staged);
  void QueueFrame(std::string_view payload, int64_t now, bool throttled, bool encrypted);
  void Overflow();
  void ScheduleFlush();
  void Flush();
  void WriteFront();
  void WriteSome();
  void OnWrite(const boost::system::error_code& error, std::size_t bytes);
  void ArmWriteStallTimer(std::chrono::steady_clock::time_point at);
  void OnWriteStallTimer();
  void ArmIdleTimer(std::chrono::steady_clock::time_point at);
  void OnLoginStep();
  std::string EncodeFrameOf(const wire::Command& command);
  void Disconnect();
  void EndOverflowed();
  // Closes the socket and lets the queued frames go; nothing is written after.
  void Release();
  void Account(std::size_t bytes);
  void Unaccount(std::size_t bytes);

  // Frames handed to the handler per read completion.
  static constexpr std::size_t MaxFramesPerRead = 4;
  // Queued bytes that start a write before the flush tick.
  static constexpr std::size_t EarlyFlushBytes = WriteQueue::ChunkBytes;

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket socket_;
  crypto::Encrypter encrypter_;
  bool encrypted_ = false;
  boost::asio::streambuf readBuffer_;
  WriteFlusher& flusher_;
  // Whole frames in Send order; the write in flight carries those at its head.
  WriteQueue queue_;
  // The broadcasts this session receives, and the first not yet encoded.
  const BroadcastLog* log_ = nullptr;
  uint64_t logCursor_ = 0;
  // Bytes handed to the write in flight.
  std::size_t offered_ = 0;
  // The queue held more than the write in flight could take.
  bool behindOffered_ = false;
  // What queue_ holds, until released.
  std::size_t accounted_ = 0;
  std::shared_ptr<WriteBudget> budget_;
  std::chrono::steady_clock::time_point lastWriteProgress_;
  boost::asio::steady_timer writeStallTimer_;
  bool writeStallTimerArmed_ = false;
  boost::asio::steady_timer loginTimer_;
  boost::asio::steady_timer idleTimer_;
  std::chrono::seconds idleTimeout_{0};
  // When the last frame that decoded arrived.
  std::chrono::steady_clock::time_point lastFrameAt_ = std::chrono::steady_clock::now();
  bool keyAccepted_ = false;
  bool stageRequested_ = false;
  bool banished_ = false;
  std::string addressGroup_;
  std::chrono::steady_clock::time_point lastUserList_{};
  bool userListOwed_ = false;
  // A write is in flight, or one failed; either way no other write starts.
  bool writing_ = false;
  bool flushScheduled_ = false;
  bool flushPosted_ = false;
  // A frame was dropped for the queue limit; nothing after it may go out.
  bool overflowed_ = false;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const ReceiveLimits> limits_;
  std::string remoteAddress_;
  uint16_t udpPort_ = 0;
  bool alive_ = true;
  std::chrono::steady_clock::time_point admittedAt_ = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point connectedSince_ = std::chrono::system_clock::now();
  Traffic traffic_;
  uint64_t connectionId_ = 0;
  RateWindow receiveWindow_;
  RateWindow sendWindow_;
  int32_t sendRateLimit_ = 999999;
  wire::UserId userId_ = wire::NoUser;
  LineBudget errorLines_;
  CommandHold hold_;
};

}  // namespace kavora::network
