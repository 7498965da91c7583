#pragma once

// The relay lanes' half of an Outbox: what the flusher runs for one receiver
// in a batch (see WriteFlusher): stage its share of the broadcast log, queue
// the frames once the cipher has run over the staged bytes, and write what
// the socket takes at once. In a shared batch a relay lane runs it while the
// loop waits, each outbox on one lane; otherwise the loop runs it, and so
// does the outbox when it catches up. It touches only its own outbox's
// encoding state (the queue, the send window, the hold, the counts and its
// share of the budget), never the flusher's lists, a timer or another
// outbox; what the loop must do after (the flush, an overflow, the budget's
// check) is marked or posted, as Outbox's "either thread" helpers do.

#include <kavora/transport/WriteFlusher.h>
#include <kavora/wire/CommandNumber.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavora::transport {

class Outbox;

class OutboxLane {
 public:
  explicit OutboxLane(Outbox& box) : box_(box) {}
  OutboxLane(const OutboxLane&) = delete;
  OutboxLane& operator=(const OutboxLane&) = delete;

  // See WriteFlusher::Sender. `applied`: the cipher has run over the
  // staged bytes (the flusher's side-by-side pass); otherwise it runs here.
  bool StageBatch(WriteFlusher::Staging& staged);
  void QueueStaged(const WriteFlusher::Staging& staged, bool applied = true);
  void WriteAtOnce();

 private:
  // Only a receiver whose socket takes nothing lags, or any with a long
  // queue while the budget sheds: one the server has not yet written to
  // because it is busy gets every record.
  bool Lagging() const;
  // A relayed state record of `sender`'s waits in the hold.
  void Hold(wire::UserId sender, std::string_view payload, int64_t now);

  Outbox& box_;
  // The staged batch's relayed state records.
  std::size_t stagedStates_ = 0;
};

}  // namespace kavora::transport
