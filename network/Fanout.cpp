/*
 * Sends one prepared payload to many receivers, through a shared flusher if the first receiver
 * offers one, else directly.
 */
#include "network/Fanout.h"

#include "network/Frame.h"
#include "network/RateWindow.h"

namespace network {

Fanout::Fanout(const Command& command)
    : payload_(EncodePayload(command.Header(), command.Body())), now_(RateWindow::Now()) {}

void Fanout::Send(Session& receiver, bool throttled) {
  // kept_ also remembers a null answer, so the flusher is asked for once.
  if (!kept_) {
    kept_ = true;
    flusher_ = receiver.BatchFlusher(payload_.size());
    if (flusher_ != nullptr) keptPayload_ = flusher_->Keep(payload_);
  }
  if (flusher_ != nullptr) {
    receiver.SendBatched(keptPayload_, now_, throttled);
  } else {
    receiver.SendPayload(payload_, now_, throttled);
  }
}

}  // namespace network
