#include "network/Session.h"

#include "network/Frame.h"
#include "network/Limits.h"
#include "network/SocketError.h"
#include "base/Logger.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <iostream>
#include <utility>

namespace network {

Session::Session(boost::asio::io_context& io)
    : io_(io),
      socket_(io),
      // One more than the limit: a run of exactly MaxReadBufferBytes may still be
      // followed by its delimiter.
      readBuffer_(MaxReadBufferBytes + 1),
      receiveWindow_(RateWindow::Now()),
      sendWindow_(RateWindow::Now()) {}

Session::~Session() {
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
  return frame;
}

void Session::Send(const Command& command) {
  std::string frame = EncodeFrameOf(command);
  if (io_.get_executor().running_in_this_thread() && postedSends_.load() == 0) {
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
    Disconnect();
    return;
  }

  // Everything up to the last delimiter; a partial frame after it waits for
  // the next read.
  std::string_view data(static_cast<const char*>(readBuffer_.data().data()), readBuffer_.size());
  const std::size_t last = data.rfind(static_cast<char>(FrameDelimiter));
  if (last != std::string_view::npos) {
    const std::string kept(data.substr(0, last + 1));
    readBuffer_.consume(last + 1);

    // One clock read for every frame of this read: the window counts whole seconds.
    const int64_t now = RateWindow::Now();
    std::string_view rest = kept;
    while (!rest.empty()) {
      const std::size_t end = rest.find(static_cast<char>(FrameDelimiter));
      const std::string_view frame = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      receiveWindow_.Add(static_cast<int32_t>(frame.size()), now);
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
  // Keep the handler alive even if it replaces itself.
  const std::shared_ptr<Handler> handler = handler_;
  (*handler)(Command(decoded.header, std::move(decoded.body), weak_from_this()));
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
  if (queued_.empty() && frame.size() > queued_.capacity()) {
    queued_ = std::move(frame);
  } else {
    queued_ += frame;
  }
  ScheduleFlush();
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
  writing_ = true;
  boost::asio::async_write(socket_, boost::asio::buffer(inFlight_),
                           [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                             self->OnWrite(error);
                           });
}

void Session::OnWrite(const boost::system::error_code& error) {
  if (error) {
    // writing_ stays set and the failed frames stay queued, so no further
    // write starts.
    Disconnect();
    return;
  }
  writing_ = false;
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
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Session::End(const std::string& reason) {
  LogError(reason);
  Disconnect();
  // Closing makes a pending write complete, so its frames and the session go.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Session::Disconnect() {
  if (!alive_) return;
  alive_ = false;
  if (!handler_) return;
  const std::shared_ptr<Handler> handler = handler_;
  (*handler)(build::Logout(userId_));
}

}  // namespace network
