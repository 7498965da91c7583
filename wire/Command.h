#pragma once

#include <kavora/wire/CommandNumber.h>

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace kavora::network {
class Session;
}  // namespace kavora::network

namespace kavora::wire {

// One protocol message: a header number, a body and the session that
// delivered it (empty for commands the server builds).
class Command {
 public:
  Command(int32_t header, std::string body);
  Command(int32_t header, std::string body, std::weak_ptr<network::Session> session);

  int32_t Header() const { return header_; }
  const std::string& Body() const { return body_; }
  std::weak_ptr<network::Session> Session() const { return session_; }
  // Always the IPv4 any-address with port 0.
  boost::asio::ip::udp::endpoint Endpoint() const { return endpoint_; }

 private:
  int32_t header_;
  std::string body_;
  std::weak_ptr<network::Session> session_;
  boost::asio::ip::udp::endpoint endpoint_;
};

// Builders of every command the server makes. Integer arguments are 32-bit;
// narrower fields take their low bits.
namespace build {
Command Logout(UserId userId);
Command CipherOn();
Command LoginAccepted(const std::string& keyBlob, const std::string& signature, UserId userId);
Command UserState(UserId userId, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
Command NoAccount();
Command Welcome();
Command UserChanges(std::string changeRecord);
Command UserRevision(UserId userId, Revision revision);
Command ServerFull();
Command LoginRefused(uint32_t reason);
Command Stage(const std::string& stage);
Command JsonRelay(const std::string& serverJson, const std::string& clientJson);
}  // namespace build

}  // namespace kavora::wire
