#include <kavora/transport/Session.h>

#include <kavora/transport/FrameWriter.h>
#include <kavora/wire/Frame.h>
#include <kavora/transport/Limits.h>
#include <kavora/base/Metrics.h>
#include <kavora/base/SocketError.h>
#include <kavora/transport/WriteBudget.h>
#include <kavora/transport/WriteFlusher.h>
#include <kavora/base/Logger.h>
#include <kavora/base/Clock.h>
#include <kavora/base/LoopThread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <exception>
#include <iostream>
#include <limits>
#include <span>
#include <utility>

namespace kavora::transport {

Session::Session(boost::asio::io_context& io, std::shared_ptr<const ReceiveLimits> limits)
    : socket_(io),
      // One more than the limit: a run of exactly MaxReadBufferBytes may still be
      // followed by its delimiter.
      readBuffer_(MaxReadBufferBytes + 1),
      loginTimer_(io),
      idleTimer_(io),
      heldBackTimer_(io),
      limits_(std::move(limits)),
      receiveWindow_(base::Clock::SteadySeconds()),
      errorLines_([this] { errorLines_.ReportAfterASecond(heldBackTimer_); }),
      outbox_(io, socket_, encrypter_, *this) {}

Session::~Session() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Session::Close() {
  base::AssertOnLoop(outbox_.Loop());
  boost::system::error_code error;
  socket_.close(error);
  if (error) base::ThrowSocketError("close", error);
}

base::LineBudget& Session::Lines() {
  if (limits_) errorLines_.SetBurst(limits_->logBurstLines);
  return errorLines_;
}

double Session::ReceiveRate() const { return receiveWindow_.Rate(base::Clock::SteadySeconds()); }

Session::TrafficCounts Session::Traffic() const {
  return {framesIn_, bytesIn_, outbox_.Sent().frames, outbox_.Sent().bytes};
}

void Session::Send(const wire::Command& command) {
  outbox_.Send(wire::EncodePayload(command.Header(), command.Body()), base::Clock::SteadySeconds(), false);
}

void Session::SendNow(const wire::Command& command) { outbox_.WriteNow(command.Header(), command.Body()); }

void Session::StartReading() {
  base::AssertOnLoop(outbox_.Loop());
  boost::asio::async_read_until(socket_, readBuffer_, static_cast<char>(wire::FrameDelimiter),
                                [self = shared_from_this()](const boost::system::error_code& error,
                                                            std::size_t bytes) { self->OnRead(error, bytes); });
}

void Session::OnRead(const boost::system::error_code& error, std::size_t /*bytes*/) {
  if (error == boost::asio::error::not_found) {
    End(base::FormatText("Read buffer of %s holds more than %d bytes without a frame delimiter", remoteAddress_,
                   MaxReadBufferBytes));
    return;
  }
  // A peer that closed or failed gets nothing more: a pending write must
  // not hold the socket and its queue. A session that has ended (deadline,
  // stall, write budget, queue overflow) or whose socket was closed hands
  // nothing more to the handler, whatever is still buffered: a read that
  // completed at once from the buffer may run after its Closed event.
  if (error || !alive_ || !socket_.is_open()) {
    Finish();
    return;
  }

  // At most MaxFramesPerRead frames per completion: the rest stay in the
  // buffer and complete the next read at once, behind the other connections'
  // work, so a backlog on one socket cannot hold up writes and timers. A
  // partial frame waits for more bytes.
  const std::string_view data(static_cast<const char*>(readBuffer_.data().data()), readBuffer_.size());
  // One clock read for every frame of this read: the window counts whole seconds.
  const int64_t now = base::Clock::SteadySeconds();
  std::size_t taken = 0;
  for (std::size_t count = 0; count < MaxFramesPerRead && !Ending() && !ReadsPaused(); ++count) {
    const std::size_t end = data.find(static_cast<char>(wire::FrameDelimiter), taken);
    if (end == std::string_view::npos) break;
    const std::string_view frame = data.substr(taken, end - taken);
    taken = end + 1;
    // A frame that waited out a pause was sent at the client's own pace.
    counting_ = heldBytes_ == 0;
    heldBytes_ -= std::min(heldBytes_, frame.size() + 1);
    if (counting_) receiveWindow_.Add(static_cast<int32_t>(frame.size()), now);
    base::Metrics::Add(base::Metrics::Instance().framesReceived);
    ++framesIn_;
    // Nothing touches the read buffer until the next read starts.
    OnFrame(frame);
  }
  base::Metrics::Add(base::Metrics::Instance().bytesReceived, taken);
  bytesIn_ += taken;
  readBuffer_.consume(taken);
  if (!alive_ || !socket_.is_open()) {
    Finish();
    return;
  }
  ReadOn();
}

bool Session::ReadsPaused() const { return budget_ && budget_->ReadsPaused() && loginComplete_; }

void Session::ReadOn() {
  // Only relaying connections wait: a login goes on whatever the load. The
  // frames already read wait in the buffer.
  if (ReadsPaused()) {
    parked_ = true;
    budget_->Park([weak = weak_from_this()] {
      const auto self = weak.lock();
      if (self) self->Unpark();
    });
    return;
  }
  StartReading();
}

void Session::Unpark() {
  parked_ = false;
  if (!alive_ || !socket_.is_open()) return;
  // The client was not idle while the server held its reads, and what it
  // sent meanwhile arrives now at once.
  lastFrameAt_ = std::max(lastFrameAt_, base::Clock::TimerNow());
  boost::system::error_code ignored;
  heldBytes_ = readBuffer_.size() + socket_.available(ignored);
  StartReading();
}

void Session::OnFrame(std::string_view frame) {
  if (frame.empty()) {
    ReportError("Too short data");
    return;
  }
  if (!handler_) return;

  wire::DecodedFrame decoded;
  try {
    decoded = wire::DecodeFrame(frame, encrypter_);
  } catch (const wire::FrameError& e) {
    ReportError(e.what());
    return;
  }
  // A compressed frame counts as the same command sent plainly would: what
  // it makes the server relay, not what it cost the sender.
  if (counting_ && decoded.plainFrameBytes > frame.size()) {
    receiveWindow_.Add(static_cast<int32_t>(std::min<std::size_t>(decoded.plainFrameBytes - frame.size(), INT32_MAX)),
                       base::Clock::SteadySeconds());
  }
  lastFrameAt_ = base::Clock::TimerNow();
  if (!WithinReceiveLimits()) return;
  Deliver(wire::Command(decoded.header, std::move(decoded.body)));
}

bool Session::WithinReceiveLimits() {
  if (!limits_) return true;
  const double rate = ReceiveRate();
  if (rate > static_cast<double>(limits_->closeAbove)) {
    base::Metrics::Add(base::Metrics::Instance().connectionsBanished);
    banished_ = true;
    ReportEnd(false, base::FormatText("Banished session: %d", userId_));
    try {
      Close();
    } catch (const std::exception& e) {
      ReportError(e.what());
    }
    return false;
  }
  if (rate > static_cast<double>(limits_->dropAbove)) {
    base::Metrics::Add(base::Metrics::Instance().commandsDropped);
    ReportInfo(base::FormatText("Receive limit exceeded: %d: %d byte/s", userId_, rate));
    return false;
  }
  return true;
}

void Session::Deliver(wire::Command command) {
  if (Ending()) return;
  // Keep the handler alive even if it replaces itself.
  const std::shared_ptr<Handler> handler = handler_;
  (*handler)(ConnectionEvent::Received(weak_from_this(), std::move(command)));
}

void Session::OnWriteFailed() {
  Finish();
}

void Session::OnPeerNotReading(bool overflowed) {
  // Only the first overflow is worth a line, and only while the session is
  // alive; an ended one is closed all the same.
  if (overflowed && !alive_) {
    Finish();
    return;
  }
  if (overflowed) {
    End(base::FormatText("Write queue of %s would exceed %d bytes; peer is not reading", remoteAddress_,
                         MaxQueuedWriteBytes));
  } else {
    End(base::FormatText("Write to %s made no progress for %d s; peer is not reading", remoteAddress_,
                         WriteStallTimeout.count()));
  }
}

void Session::SetLoginDeadline(std::chrono::seconds limit) {
  base::AssertOnLoop(outbox_.Loop());
  loginTimer_.expires_after(limit);
  loginTimer_.async_wait([weak = weak_from_this(), limit](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (!self || self->LoginComplete() || !self->socket_.is_open()) return;
    self->ReportEnd(false, base::FormatText("Login deadline of %d s passed: %s", limit.count(), self->remoteAddress_));
    self->Finish();
  });
}

void Session::CompleteLogin() {
  base::AssertOnLoop(outbox_.Loop());
  if (loginComplete_) return;
  loginComplete_ = true;
  if (!socket_.is_open()) return;
  loginTimer_.cancel();
  if (idleTimeout_.count() > 0) ArmIdleTimer(lastFrameAt_ + idleTimeout_);
}

void Session::ArmIdleTimer(std::chrono::steady_clock::time_point at) {
  idleTimer_.expires_at(at);
  // Frames only move the time on; the timer looks at it when it fires.
  idleTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (!self || !self->socket_.is_open()) return;
    const auto due = self->lastFrameAt_ + self->idleTimeout_;
    if (self->parked_) {
      // Judged only once the server reads the client again.
      self->ArmIdleTimer(base::Clock::TimerNow() + self->idleTimeout_);
      return;
    }
    if (base::Clock::TimerNow() < due) {
      self->ArmIdleTimer(due);
      return;
    }
    self->ReportEnd(false, base::FormatText("Idle for %d s, closing: %s", self->idleTimeout_.count(), self->remoteAddress_));
    self->Finish();
  });
}

void Session::End(const std::string& reason) {
  base::AssertOnLoop(outbox_.Loop());
  if (!socket_.is_open() && !alive_) return;
  ReportEnd(true, reason);
  Finish();
}

void Session::Dismiss() {
  base::AssertOnLoop(outbox_.Loop());
  if (!socket_.is_open() && !alive_) return;
  Finish();
}

void Session::Finish() {
  if (alive_) {
    alive_ = false;
    outbox_.Stop();
    if (handler_) {
      const std::shared_ptr<Handler> handler = handler_;
      (*handler)(ConnectionEvent::Closed(weak_from_this(), userId_));
    }
  }
  // Closing makes a pending write complete, so its frames and the session go.
  boost::system::error_code ignored;
  socket_.close(ignored);
  loginTimer_.cancel();
  idleTimer_.cancel();
  heldBackTimer_.cancel();
  outbox_.Release();
}

}  // namespace kavora::transport
