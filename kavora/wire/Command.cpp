#include <kavora/wire/Command.h>

#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Bodies.h>

namespace kavora::wire {

namespace build {

Command Logout(UserId userId) {
  wire::Logout message;
  if (userId != NoUser) message.user = userId;
  return Command(number::Logout, message.Encode());
}

Command CipherOn() { return Command(number::CipherOn, {}); }

Command LoginAccepted(const std::string& keyBlob, const std::string& signature, UserId userId) {
  return Command(number::LoginAccepted, wire::LoginAccepted{keyBlob, signature, userId}.Encode());
}

Command UserState(UserId userId, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  return Command(number::UserState,
                 wire::UserState{userId, static_cast<uint16_t>(a), static_cast<uint16_t>(b), static_cast<uint16_t>(c),
                                 static_cast<uint8_t>(d), static_cast<uint8_t>(e)}
                     .Encode());
}

Command NoAccount() { return Command(number::NoAccount, {}); }
Command Welcome() { return Command(number::Welcome, {}); }
Command UserChanges(std::string changeRecord) { return Command(number::UserChanges, std::move(changeRecord)); }

Command UserRevision(UserId userId, Revision revision) {
  return Command(number::UserRevision, wire::UserRevision{userId, revision}.Encode());
}

Command ServerFull() { return Command(number::ServerFull, {}); }
Command LoginRefused(uint32_t reason) { return Command(number::LoginRefused, wire::LoginRefused{reason}.Encode()); }
Command Stage(const std::string& stage) { return Command(number::Stage, wire::Stage{stage}.Encode()); }

Command JsonRelay(const std::string& serverJson, const std::string& clientJson) {
  return Command(number::JsonRelay, wire::JsonRelay{serverJson, clientJson}.Encode());
}

}  // namespace build
}  // namespace kavora::wire
