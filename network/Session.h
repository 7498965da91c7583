#pragma once

#include "crypto/Encrypter.h"
#include "network/Command.h"
#include "network/LineBudget.h"
#include "network/RateWindow.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace network {

// One TCP connection: cuts the incoming stream into frames and hands each
// decoded command to the handler; encodes commands into frames and writes them
// in Send order. Always owned by shared pointers; pending operations keep it alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Handler = std::function<void(Command)>;

  explicit Session(boost::asio::io_context& io);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Configures the socket and starts reading; defined by the derived class.
  virtual void Start() = 0;
  // Closes the socket; throws a system error "close: <message>".
  virtual void Close();

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  void SetHandler(std::shared_ptr<Handler> handler) { handler_ = std::move(handler); }

  // Encodes at once (advancing the cipher stream) and queues the frame.
  void Send(const Command& command);
  // Encodes and writes synchronously, bypassing the queue; failures go to stdout.
  void SendNow(const Command& command);

  bool IsAlive() const { return alive_; }
  std::string GetRemoteAddress() const { return remoteAddress_; }
  int32_t GetUserId() const { return userId_; }
  void SetUserId(int32_t id) { userId_ = id; }
  uint16_t GetUdpPort() const { return udpPort_; }
  void SetUdpPort(uint16_t port) { udpPort_ = port; }
  int32_t GetSendRateLimit() const { return sendRateLimit_; }
  bool DiffersFrom(const Session& other) const { return userId_ != other.userId_; }

  // Bytes per second in each direction's window.
  double GetReceiveRate() const;
  double GetSendRate() const;

  Encrypter& GetEncrypter() { return encrypter_; }
  void EnableEncryption() { encrypted_ = true; }

  // An ERROR line caused by this connection, within its share of the log.
  void ReportError(const std::string& message) { errorLines_.Error(message, remoteAddress_); }

  // Encoded bytes queued and not yet written.
  std::size_t QueuedBytes() const { return queued_.size() + inFlight_.size(); }

 protected:
  // For Start: mark alive, remember the peer's address, arm the first read.
  void SetAlive() { alive_ = true; }
  void SetRemoteAddress(std::string address) { remoteAddress_ = std::move(address); }
  void StartReading();

 private:
  void OnRead(const boost::system::error_code& error, std::size_t bytes);
  void OnFrame(std::string_view frame);
  // Loop thread only: appends a frame behind the queued ones.
  void QueueWrite(std::string frame);
  void ScheduleFlush();
  void Flush();
  void WriteFront();
  void OnWrite(const boost::system::error_code& error);
  std::string EncodeFrameOf(const Command& command);
  void Disconnect();
  // Ends a connection the peer misuses: an ERROR line, the Logout notice, and
  // the socket closed.
  void End(const std::string& reason);
  void EndOverflowed();

  // Buffer capacity kept for the next write; a burst's larger buffers go back.
  static constexpr std::size_t KeptWriteBufferBytes = 64 * 1024;

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket socket_;
  Encrypter encrypter_;
  bool encrypted_ = false;
  boost::asio::streambuf readBuffer_;
  // Whole frames in Send order: those waiting for the next write, and those
  // the write in flight carries.
  std::string queued_;
  std::string inFlight_;
  // A write is in flight, or one failed; either way no other write starts.
  bool writing_ = false;
  bool flushPosted_ = false;
  // A frame was dropped for the queue limit; nothing after it may go out.
  bool overflowed_ = false;
  // Sends from off the loop thread whose frames are not queued yet; while
  // any is pending, loop-thread sends queue behind them.
  std::atomic<std::size_t> postedSends_{0};
  std::shared_ptr<Handler> handler_;
  std::string remoteAddress_;
  uint16_t udpPort_ = 0;
  bool alive_ = true;
  RateWindow receiveWindow_;
  RateWindow sendWindow_;
  int32_t sendRateLimit_ = 999999;
  int32_t userId_ = 0;
  LineBudget errorLines_;
};

}  // namespace network
