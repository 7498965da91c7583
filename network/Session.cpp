#include <kavora/network/Session.h>

#include <kavora/network/FrameWriter.h>
#include <kavora/wire/Frame.h>
#include <kavora/network/Limits.h>
#include <kavora/base/Metrics.h>
#include <kavora/network/SocketError.h>
#include <kavora/network/WriteFlusher.h>
#include <kavora/base/Logger.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <exception>
#include <iostream>
#include <limits>
#include <span>
#include <utility>

namespace kavora::network {

Session::Session(boost::asio::io_context& io, std::shared_ptr<const ReceiveLimits> limits)
    : io_(io),
      socket_(io),
      // One more than the limit: a run of exactly MaxReadBufferBytes may still be
      // followed by its delimiter.
      readBuffer_(MaxReadBufferBytes + 1),
      flusher_(boost::asio::use_service<WriteFlusher>(io)),
      queue_(MaxQueuedWriteBytes),
      writeStallTimer_(io),
      loginTimer_(io),
      idleTimer_(io),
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

std::string Session::EncodeFrameOf(const wire::Command& command) {
  std::string frame = wire::EncodeFrame(command.Header(), command.Body(), encrypted_ ? &encrypter_ : nullptr);
  sendWindow_.Add(static_cast<int32_t>(frame.size()), RateWindow::Now());
  base::Metrics::Add(base::Metrics::Instance().framesSent);
  ++traffic_.framesOut;
  return frame;
}

void Session::Send(const wire::Command& command) {
  SendPayload(wire::EncodePayload(command.Header(), command.Body()), RateWindow::Now(), false);
}

void Session::SendPayload(std::string_view payload, int64_t now, bool throttled) {
  if (!io_.get_executor().running_in_this_thread()) {
    // The server sends only from its loop. A send from anywhere else is
    // handed to the loop whole: plain or enciphered, throttled or not, and
    // its place among the loop's own sends are all decided there, so the
    // session's state is never read off the loop.
    boost::asio::post(io_, [self = shared_from_this(), payload = std::string(payload), now, throttled] {
      self->SendPayload(payload, now, throttled);
    });
    return;
  }
  // Encoding for a connection that will never write it would let one client
  // make the loop work for nothing.
  if (!alive_ || overflowed_) return;
  CatchUp();
  QueueFrame(payload, now, throttled, encrypted_);
}

void Session::Follow(const BroadcastLog* log, uint64_t cursor) {
  CatchUp();
  log_ = log;
  logCursor_ = cursor;
}

void Session::CatchUp() {
  WriteFlusher::Staging& staged = flusher_.DirectStaging();
  if (!StageLogged(staged)) return;
  if (staged.cipher != nullptr) staged.cipher->EncryptInPlace(staged.Bytes());
  QueueStaged(staged);
}

bool Session::StageLogged(WriteFlusher::Staging& staged) {
  if (log_ == nullptr || logCursor_ >= log_->End()) return false;
  const std::span<const BroadcastLog::Entry> entries = log_->Since(logCursor_);
  logCursor_ = log_->End();
  if (!alive_ || overflowed_) return false;

  // The payloads this session gets, back to back, with the most bytes their
  // frames can take and the youngest window any throttled one is judged at.
  staged.sizes.clear();
  staged.size = 0;
  std::size_t mostBytes = 0;
  int64_t firstThrottled = std::numeric_limits<int64_t>::max();
  int64_t last = std::numeric_limits<int64_t>::min();
  for (const BroadcastLog::Entry& entry : entries) {
    if (!entry.Reaches(userId_)) continue;
    log_->CopyPayload(entry, staged.bytes.get() + staged.size);
    staged.size += entry.size;
    staged.sizes.push_back(entry.size);
    mostBytes += wire::MaxFrameBytes(entry.size);
    if (entry.Throttled()) firstThrottled = std::min(firstThrottled, entry.now);
    last = std::max(last, entry.now);
  }
  if (staged.sizes.empty()) return false;

  // Unless a frame could bring the window to its limit or make it halve, the
  // batch is judged at once and enciphered in one pass: the stream is
  // continuous, so the bytes are those of one call per frame.
  const bool throttleBites =
      firstThrottled != std::numeric_limits<int64_t>::max() &&
      !sendWindow_.StaysBelow(mostBytes, firstThrottled, static_cast<double>(sendRateLimit_));
  if (throttleBites || !sendWindow_.AddsPlainly(mostBytes, last)) {
    for (const BroadcastLog::Entry& entry : entries) {
      if (entry.Reaches(userId_)) QueueFrame(log_->Payload(entry), entry.now, entry.Throttled(), encrypted_);
      if (!alive_ || overflowed_) break;
    }
    return false;
  }
  staged.last = last;
  staged.cipher = encrypted_ ? &encrypter_ : nullptr;
  return true;
}

void Session::QueueStaged(const WriteFlusher::Staging& staged) {
  const AppendedFrames appended = AppendPreparedFrames(std::string_view(staged.bytes.get(), staged.size),
                                                       staged.sizes, staged.cipher != nullptr, queue_);
  // The window counts the frames whether or not the queue took them.
  sendWindow_.Add(static_cast<int32_t>(appended.frameBytes), staged.last);
  base::Metrics::Add(base::Metrics::Instance().framesSent, appended.frames);
  traffic_.framesOut += appended.frames;
  if (appended.queuedBytes > 0) Account(appended.queuedBytes);
  if (appended.refused) {
    Overflow();
    return;
  }
  ScheduleFlush();
}

void Session::QueueFrame(std::string_view payload, int64_t now, bool throttled, bool encrypted) {
  if (!alive_ || overflowed_) return;
  // Judged here, in send order, so the window holds every earlier frame.
  if (throttled && sendWindow_.Rate(now) >= static_cast<double>(sendRateLimit_)) return;
  std::size_t frameBytes = 0;
  const bool queued = AppendFrame(payload, encrypted ? &encrypter_ : nullptr, queue_, &frameBytes);
  // The window counts the frame whether or not the queue took it.
  sendWindow_.Add(static_cast<int32_t>(frameBytes), now);
  base::Metrics::Add(base::Metrics::Instance().framesSent);
  ++traffic_.framesOut;
  if (!queued) {
    Overflow();
    return;
  }
  Account(frameBytes);
  ScheduleFlush();
}

void Session::SendNow(const wire::Command& command) {
  const std::string frame = EncodeFrameOf(command);
  boost::system::error_code error;
  boost::asio::write(socket_, boost::asio::buffer(frame), error);
  if (error) {
    const std::string text = "write: " + error.message() + "\n";
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
  } else {
    base::Metrics::Add(base::Metrics::Instance().bytesSent, frame.size());
    traffic_.bytesOut += frame.size();
  }
}

void Session::StartReading() {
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
    Disconnect();
    Release();
    return;
  }

  // At most MaxFramesPerRead frames per completion: the rest stay in the
  // buffer and complete the next read at once, behind the other connections'
  // work, so a backlog on one socket cannot hold up writes and timers. A
  // partial frame waits for more bytes.
  const std::string_view data(static_cast<const char*>(readBuffer_.data().data()), readBuffer_.size());
  // One clock read for every frame of this read: the window counts whole seconds.
  const int64_t now = RateWindow::Now();
  std::size_t taken = 0;
  for (std::size_t count = 0; count < MaxFramesPerRead && !Ending(); ++count) {
    const std::size_t end = data.find(static_cast<char>(wire::FrameDelimiter), taken);
    if (end == std::string_view::npos) break;
    const std::string_view frame = data.substr(taken, end - taken);
    taken = end + 1;
    receiveWindow_.Add(static_cast<int32_t>(frame.size()), now);
    base::Metrics::Add(base::Metrics::Instance().framesReceived);
    ++traffic_.framesIn;
    // Nothing touches the read buffer until the next read starts.
    OnFrame(frame);
  }
  base::Metrics::Add(base::Metrics::Instance().bytesReceived, taken);
  traffic_.bytesIn += taken;
  readBuffer_.consume(taken);
  if (!alive_ || !socket_.is_open()) {
    Disconnect();
    Release();
    return;
  }
  // An overflowed session ends from the loop: the read waits until then.
  if (!overflowed_) StartReading();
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
  if (decoded.plainFrameBytes > frame.size()) {
    receiveWindow_.Add(static_cast<int32_t>(std::min<std::size_t>(decoded.plainFrameBytes - frame.size(), INT32_MAX)),
                       RateWindow::Now());
  }
  lastFrameAt_ = std::chrono::steady_clock::now();
  if (!WithinReceiveLimits()) return;
  Deliver(wire::Command(decoded.header, std::move(decoded.body), weak_from_this()));
}

bool Session::WithinReceiveLimits() {
  if (!limits_) return true;
  const double rate = GetReceiveRate();
  if (rate > static_cast<double>(limits_->closeAbove)) {
    base::Metrics::Add(base::Metrics::Instance().connectionsBanished);
    banished_ = true;
    ReportInfo(base::FormatText("Banished session: %d", userId_));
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
  (*handler)(ConnectionEvent::Received(std::move(command)));
}

void Session::Overflow() {
  // A peer that stopped reading. The frame is lost, so the stream must stop
  // here: a later frame would reach the peer on a broken cipher stream. The
  // session ends from the loop, not inside the sender's handler.
  overflowed_ = true;
  boost::asio::post(io_, [self = shared_from_this()] { self->EndOverflowed(); });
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
  // One flush per idle-to-busy change, at the flusher's next tick: every frame
  // queued before it runs leaves in the same write, and none before the
  // sender's handler returns.
  if (writing_) return;
  if (!flushScheduled_) {
    flushScheduled_ = true;
    flusher_.Schedule(shared_from_this());
  }
  // A queue that fills a chunk before the tick goes out on the next turn of
  // the loop: a busy loop reaches its timers late.
  if (!flushPosted_ && queue_.Size() >= EarlyFlushBytes) {
    flushPosted_ = true;
    boost::asio::post(io_, [self = shared_from_this()] {
      self->flushPosted_ = false;
      if (!self->writing_ && !self->overflowed_ && !self->queue_.Empty()) self->WriteFront();
    });
  }
}

void Session::Flush() {
  flushScheduled_ = false;
  if (!writing_ && !overflowed_ && !queue_.Empty()) WriteFront();
}

void Session::WriteFront() {
  // The write takes the queued frames; frames sent meanwhile queue behind them.
  writing_ = true;
  lastWriteProgress_ = std::chrono::steady_clock::now();
  if (!writeStallTimerArmed_) ArmWriteStallTimer(lastWriteProgress_ + WriteStallTimeout);
  WriteSome();
}

void Session::WriteSome() {
  // Piece by piece, so that the stall timer sees every byte that leaves. The
  // buffers stay valid while frames are queued behind them.
  const std::vector<boost::asio::const_buffer>& buffers = queue_.Buffers();
  offered_ = boost::asio::buffer_size(buffers);
  behindOffered_ = queue_.Size() > offered_;
  socket_.async_write_some(
      std::span<const boost::asio::const_buffer>(buffers),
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
  End(base::FormatText("Write to %s made no progress for %d s; peer is not reading", remoteAddress_,
                 WriteStallTimeout.count()));
}

void Session::SetLoginDeadline(std::chrono::seconds limit) {
  loginTimer_.expires_after(limit);
  loginTimer_.async_wait([weak = weak_from_this(), limit](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (!self || self->LoginComplete() || !self->socket_.is_open()) return;
    self->ReportInfo(base::FormatText("Login deadline of %d s passed: %s", limit.count(), self->remoteAddress_));
    self->Disconnect();
    self->Release();
  });
}

void Session::MarkKeyAccepted() {
  keyAccepted_ = true;
  OnLoginStep();
}

void Session::MarkStageRequested() {
  stageRequested_ = true;
  OnLoginStep();
}

void Session::OnLoginStep() {
  if (!LoginComplete() || !socket_.is_open()) return;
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
    if (std::chrono::steady_clock::now() < due) {
      self->ArmIdleTimer(due);
      return;
    }
    self->ReportInfo(base::FormatText("Idle for %d s, closing: %s", self->idleTimeout_.count(), self->remoteAddress_));
    self->Disconnect();
    self->Release();
  });
}

void Session::SendPrepared(std::string_view payloads, std::span<const uint32_t> sizes) {
  // Called on the loop only (by the handler), like every send decided there.
  if (!alive_ || overflowed_ || sizes.empty()) return;
  CatchUp();
  std::string enciphered;
  if (encrypted_) {
    enciphered.assign(payloads);
    encrypter_.EncryptInPlace(enciphered);
    payloads = enciphered;
  }
  const AppendedFrames appended = AppendPreparedFrames(payloads, sizes, encrypted_, queue_);
  sendWindow_.Add(static_cast<int32_t>(std::min<std::size_t>(appended.frameBytes, INT32_MAX)), RateWindow::Now());
  base::Metrics::Add(base::Metrics::Instance().framesSent, appended.frames);
  if (appended.queuedBytes > 0) Account(appended.queuedBytes);
  if (appended.refused) {
    Overflow();
    return;
  }
  ScheduleFlush();
}

void Session::OnWrite(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    // writing_ stays set, so no further write starts.
    Disconnect();
    Release();
    return;
  }
  queue_.Consume(bytes);
  Unaccount(bytes);
  base::Metrics::Add(base::Metrics::Instance().bytesSent, bytes);
  traffic_.bytesOut += bytes;
  if (bytes > 0) lastWriteProgress_ = std::chrono::steady_clock::now();
  if (overflowed_ || queue_.Empty()) {
    writing_ = false;
    return;
  }
  // A socket that took less than offered, or a backlog beyond one write, goes
  // on at once; frames queued during the write wait for the next tick.
  if (bytes < offered_ || behindOffered_) {
    WriteSome();
    return;
  }
  writing_ = false;
  ScheduleFlush();
}

void Session::EndOverflowed() {
  // Only the first overflow is worth a line, and only while the session is
  // alive; an ended one is closed all the same.
  if (alive_) {
    End(base::FormatText("Write queue of %s would exceed %d bytes; peer is not reading", remoteAddress_,
                   MaxQueuedWriteBytes));
    return;
  }
  Release();
}

void Session::End(const std::string& reason) {
  if (!socket_.is_open() && !alive_) return;
  ReportError(reason);
  Disconnect();
  Release();
}

void Session::Dismiss() {
  if (!socket_.is_open() && !alive_) return;
  Disconnect();
  Release();
}

void Session::Release() {
  // Closing makes a pending write complete, so its frames and the session go.
  boost::system::error_code ignored;
  socket_.close(ignored);
  writeStallTimer_.cancel();
  loginTimer_.cancel();
  idleTimer_.cancel();
  overflowed_ = true;
  Unaccount(accounted_);
  queue_.Consume(queue_.Size());
  hold_.Clear();
}

void Session::Disconnect() {
  if (!alive_) return;
  alive_ = false;
  if (!handler_) return;
  const std::shared_ptr<Handler> handler = handler_;
  (*handler)(ConnectionEvent::Closed(weak_from_this(), userId_));
}

}  // namespace kavora::network
