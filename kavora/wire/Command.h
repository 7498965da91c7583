#pragma once

#include <kavora/wire/CommandNumber.h>

#include <cstdint>
#include <string>
#include <utility>

namespace kavora::wire {

// One protocol message: a header number and a body, a plain value. Whoever
// receives one keeps where it came from beside it.
class Command {
 public:
  Command(int32_t header, std::string body) : header_(header), body_(std::move(body)) {}

  int32_t Header() const { return header_; }
  const std::string& Body() const { return body_; }

 private:
  int32_t header_;
  std::string body_;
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
