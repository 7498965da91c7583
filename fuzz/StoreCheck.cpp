/*
 * Parses change records strictly and uses that parser to compare the account store with what it
 * showed at the previous check. Verify asks the store for each user's revision and full record,
 * and for the part since the last revision it saw, which must agree with the full one. The
 * revisions remembered between calls carry the state, so one StoreCheck has to live as long as the
 * input it watches. A mismatch aborts through FUZZ_CHECK.
 */
#include "StoreCheck.h"

#include "FuzzCheck.h"

#include <kavora/crypto/DigestText.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/UserKeys.h>

#include <set>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::account;

namespace {

// Checks the size first, so a record cut short aborts with a message and TakeU32 gets at least
// four bytes.
uint32_t ReadU32(std::string_view& rest) {
  FUZZ_CHECK(rest.size() >= 4, "change record ends inside a 32-bit field");
  return kavora::wire::TakeU32(rest);
}

}  // namespace

ParsedChanges StoreCheck::ParseRecord(std::string_view record) {
  ParsedChanges out;
  std::string_view rest = record;
  out.userId = ReadU32(rest);
  out.revision = ReadU32(rest);
  // An int below every 16-bit key, so key 0 would pass the order check as the first one. The
  // comparison is strict, which rules out duplicates too.
  int previousKey = -1;
  while (!rest.empty()) {
    FUZZ_CHECK(rest.size() >= 2, "change record ends inside a key");
    uint16_t key = kavora::wire::TakeU16(rest);
    FUZZ_CHECK(key > previousKey, "keys not ascending: %u after %d", key, previousKey);
    previousKey = key;
    std::string_view before = rest;
    switch (key) {
      case KeyOnline: {
        FUZZ_CHECK(!rest.empty(), "online flag cut short");
        uint8_t flag = kavora::wire::TakeU8(rest);
        FUZZ_CHECK(flag <= 1, "online flag %u", flag);
        break;
      }
      case KeyUdpPort:
        FUZZ_CHECK(rest.size() >= 2, "UDP port cut short");
        kavora::wire::TakeU16(rest);
        break;
      case KeyName:
      case KeyTrip:
      case KeyText:
      case KeyAddress: {
        FUZZ_CHECK(rest.size() >= 4, "string length cut short under key %u", key);
        // Reads the length from a copy, because TakeString below needs the prefix still in place.
        std::string_view peek = rest;
        uint32_t count = kavora::wire::TakeU32(peek);
        FUZZ_CHECK(count <= peek.size(), "string under key %u claims %u bytes, %zu left", key, count, peek.size());
        std::string value = kavora::wire::TakeString(rest);
        if (key == KeyName) FUZZ_CHECK(!value.empty() && value.size() <= MaxNameBytes, "name of %zu bytes", value.size());
        if (key == KeyText) FUZZ_CHECK(!value.empty() && value.size() <= MaxTextBytes, "text of %zu bytes", value.size());
        if (key == KeyTrip) {
          FUZZ_CHECK(value.size() == 20, "trip of %zu bytes", value.size());
          for (char c : value) {
            FUZZ_CHECK(DigestAlphabet.find(c) != std::string_view::npos, "trip character %02x not in the alphabet",
                       static_cast<uint8_t>(c));
          }
        }
        break;
      }
      default:
        // Revision and public key never take part in a bump; nothing else exists.
        FUZZ_CHECK(false, "unexpected key %u in a change record", key);
    }
    // Keeps the raw bytes the field took up, length prefix included: the name "Mira" is stored as
    // 8 bytes. Verify can then compare fields without knowing their types.
    out.values[key] = std::string(before.substr(0, before.size() - rest.size()));
  }
  return out;
}

void StoreCheck::Verify() {
  std::set<UserId> present;
  for (UserId user : accounts_.ListUsers()) {
    FUZZ_CHECK(user != 0, "user 0 in the store");
    present.insert(user);
    uint32_t revision = accounts_.Revision(user);
    auto last = lastRevision_.find(user);
    if (last != lastRevision_.end()) {
      FUZZ_CHECK(revision >= last->second, "user %u went from revision %u to %u", user, last->second, revision);
    }

    std::string all = accounts_.Changes(user, 0);
    if (revision == 0) {
      FUZZ_CHECK(all.empty(), "user %u at revision 0 has a change record", user);
    } else {
      ParsedChanges parsed = ParseRecord(all);
      FUZZ_CHECK(parsed.userId == user, "record of user %u names user %u", user, parsed.userId);
      FUZZ_CHECK(parsed.revision == revision, "record revision %u, store revision %u", parsed.revision, revision);
      // Everything since the last check must be a subset of the full record.
      if (last != lastRevision_.end() && last->second < revision) {
        // With 3 at the last check and 5 now, the changes since 3 must carry revision 5 and the
        // same bytes per key as the full record. An empty answer aborts in ReadU32.
        ParsedChanges since = ParseRecord(accounts_.Changes(user, last->second));
        FUZZ_CHECK(since.revision == revision, "partial record revision %u, store %u", since.revision, revision);
        for (const auto& [key, value] : since.values) {
          auto full = parsed.values.find(key);
          FUZZ_CHECK(full != parsed.values.end() && full->second == value, "partial record disagrees under key %u",
                     key);
        }
      }
    }
    FUZZ_CHECK(accounts_.Changes(user, revision).empty(), "record of user %u since its own revision", user);
    // Updated last, since the checks above still need the old revision through the iterator.
    lastRevision_[user] = revision;
  }
  // Users are only removed by their timers, which these targets never let run.
  for (const auto& [user, revision] : lastRevision_) {
    // The map also holds the users just seen, so only one known from an earlier check can fail
    // here.
    FUZZ_CHECK(present.count(user) == 1, "user %u (revision %u) vanished", user, revision);
  }
}
