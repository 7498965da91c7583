// Client command bodies through the real CommandHandler of an in-process
// server. The input is a sequence of commands, each
//   header (1 byte) | sender (1 byte) | body length (2 bytes, big-endian) | body
// where the sender picks one of the fixture's sessions (bit 7 set: no session;
// a Logout then closes a connection of the user in its first four bytes). After every command the account store
// must stay consistent, and everything the clients received must decode.
#include "CommandFixture.h"
#include "FuzzCheck.h"
#include "InputRecord.h"
#include "StoreCheck.h"

#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::account;
using namespace kavora::handler;

namespace {

// Enough for a whole connection (login to logout); longer inputs only pile up
// the signing cost of each Register.
constexpr int MaxCommandsPerInput = 8;

void CheckReceived(const CommandFixture& fixture,
                   const std::array<std::vector<kavora::wire::DecodedFrame>, CommandFixture::SessionCount>& received) {
  for (int i = 0; i < CommandFixture::SessionCount; ++i) {
    for (const kavora::wire::DecodedFrame& frame : received[i]) {
      std::string_view body = frame.body;
      switch (frame.header) {
        case kavora::wire::number::UserChanges: {
          ParsedChanges parsed = StoreCheck::ParseRecord(body);
          FUZZ_CHECK(parsed.revision <= fixture.Accounts().Revision(parsed.userId),
                     "UserChanges of user %u at revision %u ahead of the store", parsed.userId, parsed.revision);
          break;
        }
        case kavora::wire::number::UserRevision: {
          FUZZ_CHECK(body.size() == 8, "UserRevision of %zu bytes", body.size());
          uint32_t user = kavora::wire::TakeU32(body);
          uint32_t revision = kavora::wire::TakeU32(body);
          FUZZ_CHECK(revision <= fixture.Accounts().Revision(user) || fixture.Accounts().Revision(user) == 0,
                     "UserRevision %u of user %u ahead of the store", revision, user);
          break;
        }
        case kavora::wire::number::UserState:
          FUZZ_CHECK(body.size() == 12, "UserState of %zu bytes", body.size());
          break;
        case kavora::wire::number::JsonRelay: {
          std::string serverJson = kavora::wire::TakeString(body);
          std::string clientJson = kavora::wire::TakeString(body);
          FUZZ_CHECK(body.empty(), "JsonRelay with %zu trailing bytes", body.size());
          FUZZ_CHECK(serverJson.rfind("{\"id\":\"", 0) == 0, "server JSON %s", serverJson.c_str());
          break;
        }
        case kavora::wire::number::LoginAccepted: {
          kavora::wire::TakeString(body);
          kavora::wire::TakeString(body);
          kavora::wire::TakeU32(body);
          FUZZ_CHECK(body.empty(), "LoginAccepted with trailing bytes");
          break;
        }
        case kavora::wire::number::Stage:
        case kavora::wire::number::CipherOn:
        case kavora::wire::number::NoAccount:
        case kavora::wire::number::LoginRefused:
          break;
        default:
          FUZZ_CHECK(false, "session %d received unexpected command %d", i, frame.header);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CommandFixture& fixture = CommandFixture::Instance();
  fixture.Reset();
  StoreCheck check(fixture.Accounts());
  check.Verify();

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < MaxCommandsPerInput && rest.size() >= 2; ++n) {
    const int32_t header = static_cast<uint8_t>(rest[0]);
    const uint8_t sender = static_cast<uint8_t>(rest[1]);
    rest.remove_prefix(2);
    std::string body(TakeLengthPrefixed(rest));

    const int target = (sender & 0x80) ? -1 : sender % CommandFixture::SessionCount;
    fixture.Deliver(header, std::move(body), target);
    check.Verify();
    // A bound user id always names a user of the store.
    const auto users = fixture.BoundUsers();
    for (int i = 0; i < CommandFixture::SessionCount; ++i) {
      const UserId user = users[i];
      FUZZ_CHECK(user == 0 || fixture.Accounts().Revision(user) > 0,
                 "session %d bound to user %d, who is not in the store", i, user);
    }
  }
  CheckReceived(fixture, fixture.Settle());
  // No command ends a connection: the registry still holds every session alive.
  FUZZ_CHECK(fixture.ActiveSessions() == CommandFixture::SessionCount, "%d active sessions", fixture.ActiveSessions());
  return 0;
}
