#pragma once

#include <kavora/account/AccountManager.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// The fields of one parsed change record.
struct ParsedChanges {
  uint32_t userId = 0;
  uint32_t revision = 0;
  std::map<uint16_t, std::string> values;  // key -> stored value bytes
};

// Checks the account store from the outside after every step of a fuzz input:
// revisions never go down while a user stays, and every change record parses
// back under the key catalogue, with values inside their limits. Aborts (via
// FUZZ_CHECK) on a broken invariant.
class StoreCheck {
 public:
  explicit StoreCheck(const kavora::account::AccountManager& accounts) : accounts_(accounts) {}

  // Walks every user of the store; call it after each command.
  void Verify();

  // Parses a change record strictly; aborts on anything out of shape.
  static ParsedChanges ParseRecord(std::string_view record);

 private:
  const kavora::account::AccountManager& accounts_;
  std::map<kavora::wire::UserId, uint32_t> lastRevision_;
};
