/*
 * Checks how AccountManager keeps per-user values and revisions. A value is set under a user id
 * and a numeric key; a change made with the bump flag raises that user's revision by one and
 * stamps the entry with it. GetChanges(user, since) then encodes the user id, the current revision
 * and the entries stamped after `since`, or gives an empty string when there are none. The fixture
 * hands each test a fresh store, so revisions start from 0, and refused calls are counted through
 * a log observer.
 */
#include "account/AccountManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "account/UserKeys.h"
#include "network/Encoding.h"
#include "base/Logger.h"

namespace {

using network::Encode;

// Counts the "Invalid session id" lines written while it lives.
class SessionIdErrors {
 public:
  SessionIdErrors() {
    // The observer captures this object's address, so the destructor has to clear it: the logger
    // outlives the counter and would otherwise write to a dead count_.
    Logger::Instance().SetObserver([this](const std::string& line) {
      // Only the end of the line is compared, so whatever the logger puts in front of the message
      // does not matter.
      if (line.ends_with("ERROR: Invalid session id\n")) {
        ++count_;
      }
    });
  }
  ~SessionIdErrors() { Logger::Instance().SetObserver({}); }
  int Count() const { return count_; }

 private:
  int count_ = 0;
};

class AccountManagerTest : public ::testing::Test {
 protected:
  AccountManager store_;
};

struct SetterCase {
  const char* name;
  std::function<void(AccountManager&, bool bump)> set;
};

const std::vector<SetterCase> EqualValueSetters = {
    {"byte", [](AccountManager& s, bool b) { s.SetByte(7, 10, 0x42, b); }},
    {"short", [](AccountManager& s, bool b) { s.SetShort(7, 11, 0x1234, b); }},
    {"int", [](AccountManager& s, bool b) { s.SetInt(7, 12, 0xDEADBEEF, b); }},
    {"string", [](AccountManager& s, bool b) { s.SetString(7, 13, "same", b); }},
};

// The first call stores the value and bumps; the second asks for a bump too but finds an equal
// value, so neither the revision nor the record may move. The cases share user 7 under different
// keys, which is why the revision is read anew for each one instead of being a fixed number.
TEST_F(AccountManagerTest, SettingTheHeldValueChangesNothing) {
  for (const SetterCase& c : EqualValueSetters) {
    SCOPED_TRACE(c.name);
    c.set(store_, true);
    const uint32_t revision = store_.GetRevision(7);
    const std::string before = store_.GetChanges(7, 0);
    c.set(store_, true);
    EXPECT_EQ(store_.GetRevision(7), revision);
    EXPECT_EQ(store_.GetChanges(7, 0), before);
    EXPECT_EQ(store_.GetChanges(7, revision), "");
  }
}

// A key that is absent is not the same as a key holding zero or an empty string. Each of the four
// first writes counts as a change, which gives revision 4 and four entries in the record.
TEST_F(AccountManagerTest, ZeroValueOnANewKeyIsStoredAndBumps) {
  store_.SetByte(3, 10, 0, true);
  store_.SetShort(3, 11, 0, true);
  store_.SetInt(3, 12, 0, true);
  store_.SetString(3, 13, "", true);
  EXPECT_EQ(store_.GetRevision(3), 4u);
  EXPECT_EQ(store_.GetChanges(3, 0), Encode(uint32_t{3}, uint32_t{4}, uint16_t{10}, uint8_t{0}, uint16_t{11},
                                            uint16_t{0}, uint16_t{12}, uint32_t{0}, uint16_t{13}, ""));
}

TEST_F(AccountManagerTest, BumpingNameChangeGivesTheNineteenByteRecord) {
  // Five bumps bring the user to revision 5, so the name gets stamp 6 and is the only entry newer
  // than 5.
  for (int32_t key = 20; key < 25; ++key) {
    store_.SetByte(9, key, 1, true);
  }
  ASSERT_EQ(store_.GetRevision(9), 5u);
  store_.SetString(9, KeyName, "Alice", true);
  EXPECT_EQ(store_.GetRevision(9), 6u);
  const std::string record = store_.GetChanges(9, 5);
  // The bytes are 4 for the user, 4 for the revision, 2 for the key, 4 for the length and 5 for
  // the text: 19. The size is passed because the text holds zero bytes, and the literal is split
  // because "\x05A" would be read as one longer hex escape.
  EXPECT_EQ(record, std::string("\0\0\0\x09\0\0\0\x06\0\xA3\0\0\0\x05"
                                "Alice",
                                19));
}

// The stamps run: key 30 gets 1, key 2 gets 2, key 30 moves to 3, key 20 gets 4. Asking since 3
// therefore leaves only key 20, and asking since 4 or later leaves nothing.
TEST_F(AccountManagerTest, ChangesSinceZeroListEveryBumpedEntryOnceInKeyOrder) {
  store_.SetString(5, 30, "first", true);
  store_.SetShort(5, 2, 80, true);
  store_.SetString(5, 30, "second", true);  // two changes to one key: once, latest value
  store_.SetString(5, KeyPublicKey, "never bumped", false);
  store_.SetInt(5, 20, 99, true);
  store_.SetInt(5, 20, 100, false);  // keeps its stamp, shows the new value
  ASSERT_EQ(store_.GetRevision(5), 4u);

  EXPECT_EQ(store_.GetChanges(5, 0), Encode(uint32_t{5}, uint32_t{4}, uint16_t{2}, uint16_t{80}, uint16_t{20},
                                            uint32_t{100}, uint16_t{30}, "second"));
  EXPECT_EQ(store_.GetChanges(5, 3), Encode(uint32_t{5}, uint32_t{4}, uint16_t{20}, uint32_t{100}));
  EXPECT_EQ(store_.GetChanges(5, 4), "");
  EXPECT_EQ(store_.GetChanges(5, 0xFFFFFFFF), "");
}

// The user exists after a change without a bump and is listed, but it stays at revision 0 and has
// no entry to report.
TEST_F(AccountManagerTest, NonBumpingChangeLeavesRevisionsAlone) {
  store_.SetInt(4, 20, 1, false);
  EXPECT_EQ(store_.GetRevision(4), 0u);
  EXPECT_EQ(store_.GetChanges(4, 0), "");
  EXPECT_EQ(store_.ListUsers(), std::vector<UserId>{4});
}

TEST_F(AccountManagerTest, ValueOfAnotherTypeIsNeverTakenAsEqual) {
  // A byte 0 would read as equal to the first byte of the stored string's
  // length; it must replace the value instead.
  store_.SetString(6, 40, "abc", true);
  store_.SetByte(6, 40, 0, true);
  EXPECT_EQ(store_.GetRevision(6), 2u);
  EXPECT_EQ(store_.GetChanges(6, 1), Encode(uint32_t{6}, uint32_t{2}, uint16_t{40}, uint8_t{0}));
}

// Reading or removing an unknown user must not create it, so the list is still empty at the end.
TEST_F(AccountManagerTest, AbsentUsersAnswerEmpty) {
  EXPECT_TRUE(store_.ListUsers().empty());
  EXPECT_EQ(store_.GetRevision(0), 0u);
  EXPECT_EQ(store_.GetRevision(12), 0u);
  EXPECT_EQ(store_.GetChanges(12, 0), "");
  EXPECT_EQ(store_.GetPublicKey(0), "");
  EXPECT_EQ(store_.GetPublicKey(12), "");
  store_.RemoveUser(12);
  EXPECT_TRUE(store_.ListUsers().empty());
}

// Seven calls must give exactly seven error lines, one each, whether or not they ask for a bump.
// The list shows that none of them left a user behind.
TEST_F(AccountManagerTest, UserZeroIsRefusedByEverySetter) {
  SessionIdErrors errors;
  store_.SetByte(0, 10, 1, true);
  store_.SetShort(0, 10, 1, true);
  store_.SetInt(0, 10, 1, false);
  store_.SetString(0, 10, "x", true);
  store_.SetOnline(0);
  store_.SetAddress(0, "");
  store_.SetUdpPort(0, 5);
  EXPECT_EQ(errors.Count(), 7);
  EXPECT_TRUE(store_.ListUsers().empty());
}

TEST_F(AccountManagerTest, ListUsersAscendsAndNewIdsCount) {
  store_.SetByte(30, 10, 1, false);
  store_.SetByte(2, 10, 1, false);
  store_.SetByte(17, 10, 1, false);
  EXPECT_EQ(store_.ListUsers(), (std::vector<UserId>{2, 17, 30}));
  // The ids come from a counter and not from the users held: 2 is handed out although a setter has
  // already made user 2.
  EXPECT_EQ(store_.NewUserId(), 1u);
  EXPECT_EQ(store_.NewUserId(), 2u);
}

// Removal drops the entries together with the revision. The later SetText makes the user anew at
// revision 1, and its record holds the text alone, without the old key or online state.
TEST_F(AccountManagerTest, RemovedUserComesBackBareAtRevisionOne) {
  const UserId user = store_.CreateUser("key");
  store_.SetOnline(user);
  store_.RemoveUser(user);
  EXPECT_TRUE(store_.ListUsers().empty());
  EXPECT_EQ(store_.GetPublicKey(user), "");

  store_.SetText(user, "back");
  EXPECT_EQ(store_.GetRevision(user), 1u);
  EXPECT_EQ(store_.GetChanges(user, 0), Encode(user, uint32_t{1}, uint16_t(KeyText), "back"));
}

}  // namespace
