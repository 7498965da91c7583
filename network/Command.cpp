/*
 * Constructs commands, and under build pairs each command number with a body encoded from the
 * arguments in field order. Commands from these builders carry no session, and their endpoint
 * starts as the any-address with port 0.
 */
#include "network/Command.h"

#include "network/CommandNumber.h"
#include "network/Encoding.h"

namespace network {

Command::Command(int32_t header, std::string body) : Command(header, std::move(body), {}) {}

Command::Command(int32_t header, std::string body, std::weak_ptr<network::Session> session)
    : header_(header),
      body_(std::move(body)),
      session_(std::move(session)),
      endpoint_(boost::asio::ip::address_v4::any(), 0) {}

namespace build {

Command Logout(int32_t userId) {
  // An id of zero or below gives an empty body, the other form this optional field allows; 7 gives
  // the four bytes 00 00 00 07.
  return Command(number::Logout, userId > 0 ? EncodeU32(static_cast<uint32_t>(userId)) : std::string());
}

Command CipherOn() { return Command(number::CipherOn, {}); }

Command LoginAccepted(const std::string& keyBlob, const std::string& signature, uint32_t userId) {
  return Command(number::LoginAccepted, Encode(keyBlob, signature, userId));
}

Command UserState(uint32_t userId, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  // The casts set the field widths, so the body is 4 + 3 * 2 + 2 * 1 = 12 bytes; higher bits are
  // dropped, and an a of 65537 goes out as 1.
  return Command(number::UserState,
                 Encode(userId, static_cast<uint16_t>(a), static_cast<uint16_t>(b), static_cast<uint16_t>(c),
                        static_cast<uint8_t>(d), static_cast<uint8_t>(e)));
}

Command NoAccount() { return Command(number::NoAccount, {}); }
Command Welcome() { return Command(number::Welcome, {}); }
// The record must already be encoded, since it becomes the whole body unchanged.
Command UserChanges(std::string changeRecord) { return Command(number::UserChanges, std::move(changeRecord)); }

Command UserRevision(uint32_t userId, uint32_t revision) {
  return Command(number::UserRevision, Encode(userId, revision));
}

Command ServerFull() { return Command(number::ServerFull, {}); }
Command LoginRefused(uint32_t reason) { return Command(number::LoginRefused, EncodeU32(reason)); }
Command Stage(const std::string& stage) { return Command(number::Stage, EncodeString(stage)); }

Command JsonRelay(const std::string& serverJson, const std::string& clientJson) {
  return Command(number::JsonRelay, Encode(serverJson, clientJson));
}

}  // namespace build
}  // namespace network
