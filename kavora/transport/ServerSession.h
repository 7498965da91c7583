#pragma once

#include <kavora/transport/Session.h>

namespace kavora::transport {

// A session on an accepted socket of the server.
class ServerSession : public Session {
 public:
  using Session::Session;
  // Sets the socket options, learns the peer's address and starts reading;
  // throws a system error "<word>: <message>".
  void Start() override;
};

}  // namespace kavora::transport
