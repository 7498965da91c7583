// The profile record of ProfileUpdate, applied by the account store and
// compared with a plain reading of the field rules: which fields change, by how
// much the revision rises, and what is stored in the end.
#include "FuzzCheck.h"
#include "StoreCheck.h"

#include <kavora/account/AccountManager.h>
#include <kavora/crypto/DigestText.h>
#include <kavora/handler/SyncCommands.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/UserKeys.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::account;
using namespace kavora::handler;

namespace {

struct Profile {
  std::string name = "???";
  std::optional<std::string> trip;
  std::optional<std::string> text;
};

// The rules: keys 163/164/165 carry a string, other keys nothing; a field
// that ends early stops the record after the fields before it.
uint32_t ApplyModel(Profile& profile, std::string_view record, bool& malformed) {
  uint32_t changes = 0;
  malformed = false;
  std::string_view rest = record;
  while (!rest.empty()) {
    if (rest.size() < 2) {
      malformed = true;
      return changes;
    }
    uint16_t key = static_cast<uint16_t>((static_cast<uint8_t>(rest[0]) << 8) | static_cast<uint8_t>(rest[1]));
    rest.remove_prefix(2);
    if (key != KeyName && key != KeyTrip && key != KeyText) continue;
    if (rest.size() < 4) {
      malformed = true;
      return changes;
    }
    uint32_t count = (uint32_t{static_cast<uint8_t>(rest[0])} << 24) | (uint32_t{static_cast<uint8_t>(rest[1])} << 16) |
                     (uint32_t{static_cast<uint8_t>(rest[2])} << 8) | uint32_t{static_cast<uint8_t>(rest[3])};
    rest.remove_prefix(4);
    if (count > rest.size()) {
      malformed = true;
      return changes;
    }
    std::string value(rest.substr(0, count));
    rest.remove_prefix(count);
    if (key == KeyName && !value.empty() && value.size() <= MaxNameBytes && value != profile.name) {
      profile.name = value;
      ++changes;
    } else if (key == KeyTrip && !value.empty() && value.size() <= MaxTripSecretBytes) {
      std::string digest = DigestText(value);
      if (profile.trip != digest) {
        profile.trip = digest;
        ++changes;
      }
    } else if (key == KeyText && !value.empty() && value.size() <= MaxTextBytes && profile.text != value) {
      profile.text = value;
      ++changes;
    }
  }
  return changes;
}

std::optional<std::string> StoredString(const ParsedChanges& parsed, int32_t key) {
  auto it = parsed.values.find(static_cast<uint16_t>(key));
  if (it == parsed.values.end()) return std::nullopt;
  return it->second.substr(4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // No removal timer may fire while the target runs.
  AccountManager accounts(std::chrono::hours(24));
  UserId user = accounts.CreateUser("public key");
  FUZZ_CHECK(user == 1, "first user is %u", user);
  StoreCheck check(accounts);
  check.Verify();

  // The input is applied twice: first to a fresh user, then again, when most
  // fields equal what is stored and must not raise the revision.
  Profile model;
  for (int round = 0; round < 2; ++round) {
    uint32_t before = accounts.Revision(user);
    bool modelMalformed = false;
    uint32_t expected = ApplyModel(model, input, modelMalformed);
    bool storeMalformed = false;
    try {
      SyncCommands::ApplyProfile(accounts, user, input);
    } catch (const kavora::wire::MalformedBody&) {
      storeMalformed = true;
    }
    FUZZ_CHECK(storeMalformed == modelMalformed, "store malformed %d, model %d", storeMalformed, modelMalformed);
    uint32_t after = accounts.Revision(user);
    FUZZ_CHECK(after == before + expected, "round %d: revision %u -> %u, expected %u changes", round, before, after,
               expected);
    check.Verify();

    ParsedChanges parsed = StoreCheck::ParseRecord(accounts.Changes(user, 0));
    FUZZ_CHECK(StoredString(parsed, KeyName) == model.name, "stored name differs");
    FUZZ_CHECK(StoredString(parsed, KeyTrip) == model.trip, "stored trip differs");
    FUZZ_CHECK(StoredString(parsed, KeyText) == model.text, "stored text differs");
  }

  // No user bound: nothing may change and no user 0 may appear.
  try {
    SyncCommands::ApplyProfile(accounts, 0, input);
  } catch (const kavora::wire::MalformedBody&) {
  }
  FUZZ_CHECK(accounts.ListUsers().size() == 1, "profile for user 0 created a user");
  FUZZ_CHECK(accounts.Revision(0) == 0, "user 0 has a revision");
  return 0;
}
