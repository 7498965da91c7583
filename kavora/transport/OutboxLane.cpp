#include <kavora/transport/OutboxLane.h>

#include <kavora/base/Clock.h>
#include <kavora/base/Metrics.h>
#include <kavora/transport/BroadcastLog.h>
#include <kavora/transport/Limits.h>
#include <kavora/transport/Outbox.h>
#include <kavora/transport/WriteBudget.h>
#include <kavora/wire/Frame.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace kavora::transport {

using base::Metrics;

bool OutboxLane::Lagging() const {
  if (!box_.held_.Empty()) return true;
  if (box_.queuedStates_ <= StateLagRecords) return false;
  return !box_.countsTowardsPause_ || (box_.budget_ && box_.budget_->Shedding());
}

void OutboxLane::Hold(wire::UserId sender, std::string_view payload, int64_t now) {
  if (box_.held_.Put(sender, payload, now)) Metrics::Add(Metrics::Instance().statesSuperseded);
}

bool OutboxLane::StageBatch(WriteFlusher::Staging& staged) {
  if (box_.log_ == nullptr || box_.logCursor_ >= box_.log_->End()) return false;
  const std::span<const BroadcastLog::Entry> entries = box_.log_->Since(box_.logCursor_);
  box_.logCursor_ = box_.log_->End();
  if (box_.Closed()) return false;
  box_.ReleaseHeld(true);
  if (Lagging()) {
    // Other frames queue as they come; state records wait in the hold.
    for (const BroadcastLog::Entry& entry : entries) {
      if (!entry.Reaches(box_.receiver_)) continue;
      if (entry.Throttled()) {
        Hold(entry.senderUser, box_.log_->Payload(entry), entry.now);
      } else {
        box_.QueueFrame(box_.log_->Payload(entry), entry.now, false);
      }
      if (box_.Closed()) break;
    }
    return false;
  }

  // The payloads this receiver gets, back to back, with the most bytes their
  // frames can take and the youngest window any throttled one is judged at.
  staged.sizes.clear();
  staged.size = 0;
  std::size_t mostBytes = 0;
  int64_t firstThrottled = std::numeric_limits<int64_t>::max();
  int64_t last = std::numeric_limits<int64_t>::min();
  std::size_t states = 0;
  // Runs of entries it gets are copied whole; the receiver's own broadcasts
  // end a run.
  const BroadcastLog::Entry* runFirst = nullptr;
  const BroadcastLog::Entry* runLast = nullptr;
  const auto copyRun = [&] {
    if (runFirst == nullptr) return;
    const std::string_view run = box_.log_->Payloads(*runFirst, *runLast);
    std::memcpy(staged.bytes.get() + staged.size, run.data(), run.size());
    staged.size += run.size();
    runFirst = nullptr;
  };
  for (const BroadcastLog::Entry& entry : entries) {
    if (!entry.Reaches(box_.receiver_)) {
      copyRun();
      continue;
    }
    if (runFirst == nullptr) runFirst = &entry;
    runLast = &entry;
    staged.sizes.push_back(entry.size);
    mostBytes += wire::MaxFrameBytes(entry.size);
    if (entry.Throttled()) {
      firstThrottled = std::min(firstThrottled, entry.now);
      ++states;
    }
    last = std::max(last, entry.now);
  }
  copyRun();
  if (staged.sizes.empty()) return false;

  // Unless a frame could bring the window to its limit or make it halve, the
  // batch is judged at once and enciphered in one pass: the stream is
  // continuous, so the bytes are those of one call per frame. Otherwise each
  // frame is judged and queued in turn.
  const bool throttleBites =
      firstThrottled != std::numeric_limits<int64_t>::max() && box_.Throttles(firstThrottled, mostBytes);
  if (throttleBites || !box_.sendWindow_.AddsPlainly(mostBytes, last)) {
    for (const BroadcastLog::Entry& entry : entries) {
      if (entry.Reaches(box_.receiver_)) box_.QueueFrame(box_.log_->Payload(entry), entry.now, entry.Throttled());
      if (box_.Closed()) break;
    }
    return false;
  }
  staged.last = last;
  staged.cipher = box_.Cipher();
  stagedStates_ = states;
  return true;
}

void OutboxLane::QueueStaged(const WriteFlusher::Staging& staged, bool applied) {
  box_.Enqueue(std::string_view(staged.bytes.get(), staged.size), staged.sizes, staged.cipher, applied, staged.last,
               stagedStates_);
}

void OutboxLane::WriteAtOnce() {
  if (box_.writing_ || box_.overflowed_ || box_.queue_.Empty()) return;
  // The loop waits meanwhile, so no operation of the socket runs beside this
  // one; the socket is non-blocking, so the write takes what fits and returns.
  const std::vector<boost::asio::const_buffer>& buffers = box_.queue_.Buffers();
  std::array<iovec, WriteQueue::MaxGatherBuffers> pieces;
  std::size_t count = 0;
  for (const auto& buffer : buffers) {
    pieces[count++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  const ssize_t written = ::sendmsg(box_.socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  // A failure is the loop's to meet, in the write it starts.
  if (written <= 0) return;
  const auto bytes = static_cast<std::size_t>(written);
  box_.queue_.Consume(bytes);
  box_.Consumed(bytes);
  box_.writtenAtOnce_ += bytes;
  Metrics::Add(Metrics::Instance().bytesSent, bytes);
  box_.sent_.bytes += bytes;
  box_.lastWriteProgress_ = base::Clock::TimerNow();
}

}  // namespace kavora::transport
