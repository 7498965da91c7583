#include "network/Session.h"

#include "network/Frame.h"
#include "network/Limits.h"
#include "network/Metrics.h"
#include "network/SocketError.h"
#include "base/Logger.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

namespace network {

Session::Session(boost::asio::io_context& io, std::shared_ptr<const ReceiveLimits> limits)
    : io_(io),
      socket_(io),
      // One more than the limit: a run of exactly MaxReadBufferBytes may still be
      // followed by its delimiter.
      readBuffer_(MaxReadBufferBytes + 1),
      writeStallTimer_(io),
      loginTimer_(io),
      limits_(std::move(limits)),
      receiveWindow_(RateWindow::Now()),
      sendWindow_(RateWindow::Now()) {}

Session::~Session() {
  if (budget_) budget_->Remove(accounted_);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Session::Close() {
  boost::system::error_code error;
  socket_.close(error);
  if (error) ThrowSocketError("close", error);
}

double Session::GetReceiveRate() const { return receiveWindow_.Rate(RateWindow::Now()); }
double Session::GetSendRate() const { return sendWindow_.Rate(RateWindow::Now()); }

std::string Session::EncodeFrameOf(const Command& command) {
  std::string frame = EncodeFrame(command.Header(), command.Body(), encrypted_ ? &encrypter_ : nullptr);
  sendWindow_.Add(static_cast<int32_t>(frame.size()), RateWindow::Now());
  Metrics::Add(Metrics::Instance().framesSent);
  return frame;
}

void Session::Send(const Command& command) {
  const bool onLoop = io_.get_executor().running_in_this_thread();
  // Encoding for a connection that will never write it would let one client
  // make the loop work for nothing.
  if (onLoop && (!alive_ || overflowed_)) return;
  std::string frame = EncodeFrameOf(command);
  if (onLoop && postedSends_.load() == 0) {
    QueueWrite(std::move(frame));
    return;
  }
  ++postedSends_;
  boost::asio::post(io_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
    self->QueueWrite(std::move(frame));
    --self->postedSends_;
  });
}

void Session::SendNow(const Command& command) {
  const std::string frame = EncodeFrameOf(command);
  boost::system::error_code error;
  boost::asio::write(socket_, boost::asio::buffer(frame), error);
  if (error) {
    const std::string text = "write: " + error.message() + "\n";
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
  } else {
    Metrics::Add(Metrics::Instance().bytesSent, frame.size());
  }
}

void Session::StartReading() {
  boost::asio::async_read_until(socket_, readBuffer_, static_cast<char>(FrameDelimiter),
                                [self = shared_from_this()](const boost::system::error_code& error,
                                                            std::size_t bytes) { self->OnRead(error, bytes); });
}

void Session::OnRead(const boost::system::error_code& error, std::size_t /*bytes*/) {
  if (error == boost::asio::error::not_found) {
    End(FormatText("Read buffer of %s holds more than %d bytes without a frame delimiter", remoteAddress_,
                   MaxReadBufferBytes));
    return;
  }
  if (error) {
    // A peer that closed or failed gets nothing more: a pending write must
    // not hold the socket and its queue.
    Disconnect();
    Release();
    return;
  }

  // Everything up to the last delimiter; a partial frame after it waits for
  // the next read.
  std::string_view data(static_cast<const char*>(readBuffer_.data().data()), readBuffer_.size());
  const std::size_t last = data.rfind(static_cast<char>(FrameDelimiter));
  if (last != std::string_view::npos) {
    const std::string kept(data.substr(0, last + 1));
    readBuffer_.consume(last + 1);
    Metrics::Add(Metrics::Instance().bytesReceived, kept.size());

    // One clock read for every frame of this read: the window counts whole seconds.
    const int64_t now = RateWindow::Now();
    std::string_view rest = kept;
    while (!rest.empty()) {
      const std::size_t end = rest.find(static_cast<char>(FrameDelimiter));
      const std::string_view frame = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      receiveWindow_.Add(static_cast<int32_t>(frame.size()), now);
      Metrics::Add(Metrics::Instance().framesReceived);
      OnFrame(frame);
    }
  }
  StartReading();
}

void Session::OnFrame(std::string_view frame) {
  if (frame.empty()) {
    ReportError("Too short data");
    return;
  }
  if (!handler_) return;

  DecodedFrame decoded;
  try {
    decoded = DecodeFrame(frame, encrypter_);
  } catch (const FrameError& e) {
    ReportError(e.what());
    return;
  }
  if (!WithinReceiveLimits()) return;
  Deliver(Command(decoded.header, std::move(decoded.body), weak_from_this()));
}

bool Session::WithinReceiveLimits() {
  if (!limits_) return true;
  const double rate = GetReceiveRate();
  if (rate > static_cast<double>(limits_->closeAbove)) {
    Metrics::Add(Metrics::Instance().connectionsBanished);
    LogInfo("Banished session: %d", userId_);
    try {
      Close();
    } catch (const std::exception& e) {
      LogError(e.what());
    }
    return false;
  }
  if (rate > static_cast<double>(limits_->dropAbove)) {
    Metrics::Add(Metrics::Instance().commandsDropped);
    LogInfo("Receive limit exceeded: %d: %d byte/s", userId_, rate);
    return false;
  }
  return true;
}

void Session::Deliver(Command command) {
  // Keep the handler alive even if it replaces itself.
  const std::shared_ptr<Handler> handler = handler_;
  (*handler)(ConnectionEvent::Received(std::move(command)));
}

void Session::QueueWrite(std::string frame) {
  if (overflowed_) return;
  if (QueuedBytes() + frame.size() > MaxQueuedWriteBytes) {
    // A peer that stopped reading. The frame is lost, so the stream must stop
    // here: a later frame would reach the peer on a broken cipher stream. The
    // session ends from the loop, not inside the sender's handler.
    overflowed_ = true;
    boost::asio::post(io_, [self = shared_from_this()] { self->EndOverflowed(); });
    return;
  }
  Account(frame.size());
  if (queued_.empty() && frame.size() > queued_.capacity()) {
    queued_ = std::move(frame);
  } else {
    queued_ += frame;
  }
  ScheduleFlush();
}

void Session::Account(std::size_t bytes) {
  accounted_ += bytes;
  if (!budget_) return;
  budget_->Add(bytes);
  // The owner ends connections from the loop, not inside the sender's handler.
  if (budget_->Exceeded() && budget_->ClaimCheck()) {
    boost::asio::post(io_, [budget = budget_] { budget->RunCheck(); });
  }
}

void Session::Unaccount(std::size_t bytes) {
  bytes = std::min(bytes, accounted_);
  accounted_ -= bytes;
  if (budget_) budget_->Remove(bytes);
}

void Session::ScheduleFlush() {
  // One flush per idle-to-busy change: every frame queued before it runs
  // leaves in the same write, and none before the sender's handler returns.
  if (writing_ || flushPosted_) return;
  flushPosted_ = true;
  boost::asio::post(io_, [self = shared_from_this()] { self->Flush(); });
}

void Session::Flush() {
  flushPosted_ = false;
  if (!writing_ && !overflowed_ && !queued_.empty()) WriteFront();
}

void Session::WriteFront() {
  // The write takes every queued frame; frames sent meanwhile queue behind it.
  inFlight_.swap(queued_);
  inFlightWritten_ = 0;
  writing_ = true;
  lastWriteProgress_ = std::chrono::steady_clock::now();
  if (!writeStallTimerArmed_) ArmWriteStallTimer(lastWriteProgress_ + WriteStallTimeout);
  WriteSome();
}

void Session::WriteSome() {
  // Piece by piece, so that the stall timer sees every byte that leaves.
  socket_.async_write_some(
      boost::asio::buffer(inFlight_.data() + inFlightWritten_, inFlight_.size() - inFlightWritten_),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
        self->OnWrite(error, bytes);
      });
}

void Session::ArmWriteStallTimer(std::chrono::steady_clock::time_point at) {
  writeStallTimerArmed_ = true;
  writeStallTimer_.expires_at(at);
  // A weak reference: the timer must not keep an ended session alive.
  writeStallTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->OnWriteStallTimer();
  });
}

void Session::OnWriteStallTimer() {
  writeStallTimerArmed_ = false;
  if (!writing_ || !socket_.is_open()) return;
  const auto deadline = lastWriteProgress_ + WriteStallTimeout;
  if (std::chrono::steady_clock::now() < deadline) {
    ArmWriteStallTimer(deadline);
    return;
  }
  End(FormatText("Write to %s made no progress for %d s; peer is not reading", remoteAddress_,
                 WriteStallTimeout.count()));
}

void Session::SetLoginDeadline(std::chrono::seconds limit) {
  loginTimer_.expires_after(limit);
  loginTimer_.async_wait([weak = weak_from_this(), limit](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (!self || self->userId_ != 0 || !self->socket_.is_open()) return;
    LogInfo("Login deadline of %d s passed: %s", limit.count(), self->remoteAddress_);
    self->Disconnect();
    self->Release();
  });
}

void Session::OnWrite(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    // writing_ stays set, so no further write starts.
    Disconnect();
    Release();
    std::string().swap(inFlight_);
    inFlightWritten_ = 0;
    return;
  }
  inFlightWritten_ += bytes;
  Unaccount(bytes);
  if (bytes > 0) lastWriteProgress_ = std::chrono::steady_clock::now();
  if (inFlightWritten_ < inFlight_.size()) {
    WriteSome();
    return;
  }
  inFlightWritten_ = 0;
  writing_ = false;
  Metrics::Add(Metrics::Instance().bytesSent, inFlight_.size());
  if (inFlight_.capacity() > KeptWriteBufferBytes) {
    std::string().swap(inFlight_);
  } else {
    inFlight_.clear();
  }
  if (!overflowed_ && !queued_.empty()) WriteFront();
}

void Session::EndOverflowed() {
  // Only the first overflow is worth a line, and only while the session is
  // alive; an ended one is closed all the same.
  if (alive_) {
    End(FormatText("Write queue of %s would exceed %d bytes; peer is not reading", remoteAddress_,
                   MaxQueuedWriteBytes));
    return;
  }
  Release();
}

void Session::End(const std::string& reason) {
  if (!socket_.is_open() && !alive_) return;
  LogError(reason);
  Disconnect();
  Release();
}

void Session::Release() {
  // Closing makes a pending write complete, so its frames and the session go.
  boost::system::error_code ignored;
  socket_.close(ignored);
  writeStallTimer_.cancel();
  loginTimer_.cancel();
  overflowed_ = true;
  Unaccount(accounted_);
  std::string().swap(queued_);
  hold_.Clear();
}

void Session::Disconnect() {
  if (!alive_) return;
  alive_ = false;
  if (!handler_) return;
  const std::shared_ptr<Handler> handler = handler_;
  (*handler)(ConnectionEvent::Closed(weak_from_this(), userId_));
}

}  // namespace network
