#include "network/Fanout.h"

#include "network/Frame.h"
#include "network/RateWindow.h"

namespace network {

Fanout::Fanout(const Command& command)
    : payload_(EncodePayload(command.Header(), command.Body())), now_(RateWindow::Now()) {}

}  // namespace network
