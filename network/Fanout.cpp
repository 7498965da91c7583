#include "network/Fanout.h"

#include "network/Frame.h"
#include "network/RateWindow.h"

namespace network {

Fanout::Fanout(const Command& command, boost::asio::io_context& io)
    : payload_(EncodePayload(command.Header(), command.Body())), now_(RateWindow::Now()) {
  if (payload_.size() > WriteFlusher::MaxBatchedPayloadBytes || !io.get_executor().running_in_this_thread()) return;
  flusher_ = &boost::asio::use_service<WriteFlusher>(io);
  kept_ = flusher_->Keep(payload_);
}

}  // namespace network
