#include <kavora/account/AccountManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kavora/base/Logger.h>
#include <kavora/crypto/DigestText.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/UserKeys.h>
#include <kavora/wire/Bodies.h>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::account;

namespace {

// Counts the "Invalid session id" lines written while it lives.
class SessionIdErrors {
 public:
  SessionIdErrors() {
    Logger::Instance().SetObserver([this](const std::string& line) {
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

TEST_F(AccountManagerTest, SettingTheHeldValueChangesNothing) {
  for (const SetterCase& c : EqualValueSetters) {
    SCOPED_TRACE(c.name);
    c.set(store_, true);
    const uint32_t revision = store_.Revision(7);
    const std::string before = store_.Changes(7, 0);
    c.set(store_, true);
    EXPECT_EQ(store_.Revision(7), revision);
    EXPECT_EQ(store_.Changes(7, 0), before);
    EXPECT_EQ(store_.Changes(7, revision), "");
  }
}

TEST_F(AccountManagerTest, ZeroValueOnANewKeyIsStoredAndBumps) {
  store_.SetByte(3, 10, 0, true);
  store_.SetShort(3, 11, 0, true);
  store_.SetInt(3, 12, 0, true);
  store_.SetString(3, 13, "", true);
  EXPECT_EQ(store_.Revision(3), 4u);
  EXPECT_EQ(store_.Changes(3, 0), Encode(uint32_t{3}, uint32_t{4}, uint16_t{10}, uint8_t{0}, uint16_t{11},
                                            uint16_t{0}, uint16_t{12}, uint32_t{0}, uint16_t{13}, ""));
}

TEST_F(AccountManagerTest, BumpingNameChangeGivesTheNineteenByteRecord) {
  for (int32_t key = 20; key < 25; ++key) {
    store_.SetByte(9, key, 1, true);
  }
  ASSERT_EQ(store_.Revision(9), 5u);
  store_.SetString(9, KeyName, "Alice", true);
  EXPECT_EQ(store_.Revision(9), 6u);
  const std::string record = store_.Changes(9, 5);
  EXPECT_EQ(record, std::string("\0\0\0\x09\0\0\0\x06\0\xA3\0\0\0\x05"
                                "Alice",
                                19));
}

TEST_F(AccountManagerTest, ChangesSinceZeroListEveryBumpedEntryOnceInKeyOrder) {
  store_.SetString(5, 30, "first", true);
  store_.SetShort(5, 2, 80, true);
  store_.SetString(5, 30, "second", true);  // two changes to one key: once, latest value
  store_.SetString(5, KeyPublicKey, "never bumped", false);
  store_.SetInt(5, 20, 99, true);
  store_.SetInt(5, 20, 100, false);  // keeps its stamp, shows the new value
  ASSERT_EQ(store_.Revision(5), 4u);

  EXPECT_EQ(store_.Changes(5, 0), Encode(uint32_t{5}, uint32_t{4}, uint16_t{2}, uint16_t{80}, uint16_t{20},
                                            uint32_t{100}, uint16_t{30}, "second"));
  EXPECT_EQ(store_.Changes(5, 3), Encode(uint32_t{5}, uint32_t{4}, uint16_t{20}, uint32_t{100}));
  EXPECT_EQ(store_.Changes(5, 4), "");
  EXPECT_EQ(store_.Changes(5, 0xFFFFFFFF), "");
}

TEST_F(AccountManagerTest, NonBumpingChangeLeavesRevisionsAlone) {
  store_.SetInt(4, 20, 1, false);
  EXPECT_EQ(store_.Revision(4), 0u);
  EXPECT_EQ(store_.Changes(4, 0), "");
  EXPECT_EQ(store_.ListUsers(), std::vector<UserId>{4});
}

TEST_F(AccountManagerTest, ValueOfAnotherTypeIsNeverTakenAsEqual) {
  // A byte 0 would read as equal to the first byte of the stored string's
  // length; it must replace the value instead.
  store_.SetString(6, 40, "abc", true);
  store_.SetByte(6, 40, 0, true);
  EXPECT_EQ(store_.Revision(6), 2u);
  EXPECT_EQ(store_.Changes(6, 1), Encode(uint32_t{6}, uint32_t{2}, uint16_t{40}, uint8_t{0}));
}

TEST_F(AccountManagerTest, AbsentUsersAnswerEmpty) {
  EXPECT_TRUE(store_.ListUsers().empty());
  EXPECT_EQ(store_.Revision(0), 0u);
  EXPECT_EQ(store_.Revision(12), 0u);
  EXPECT_EQ(store_.Changes(12, 0), "");
  EXPECT_EQ(store_.PublicKey(0), "");
  EXPECT_EQ(store_.PublicKey(12), "");
  store_.RemoveUser(12);
  EXPECT_TRUE(store_.ListUsers().empty());
}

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
  EXPECT_EQ(store_.NewUserId(), 1u);
  // 2 is still a user: never handed out twice.
  EXPECT_EQ(store_.NewUserId(), 3u);
}

TEST_F(AccountManagerTest, IdsStayPositiveAcrossTheSignBitAndWrapPastZeroAndLiveUsers) {
  const UserId first = store_.CreateUser("first");
  ASSERT_EQ(first, 1u);
  store_.ContinueIdsAfter(0x7FFFFFFEu);
  EXPECT_EQ(store_.CreateUser("a"), 0x7FFFFFFFu);
  EXPECT_EQ(store_.CreateUser("b"), 0x80000000u);
  EXPECT_EQ(store_.Revision(0x80000000u), 1u);

  store_.ContinueIdsAfter(0xFFFFFFFEu);
  EXPECT_EQ(store_.CreateUser("c"), 0xFFFFFFFFu);
  // Past the largest: not 0, and not 1, who still exists.
  const UserId wrapped = store_.CreateUser("d");
  EXPECT_EQ(wrapped, 2u);
  EXPECT_EQ(store_.PublicKey(first), "first");
  EXPECT_EQ(store_.PublicKey(wrapped), "d");
}

TEST_F(AccountManagerTest, ARevisionAtItsMaximumStaysThereAndChangesStillReachOlderRevisions) {
  const UserId user = store_.CreateUser("key");
  constexpr Revision top = 0xFFFFFFFFu;
  store_.SetInt(user, KeyRevision, top - 1, false);
  store_.SetName(user, "one");
  ASSERT_EQ(store_.Revision(user), top);
  store_.SetText(user, "two");
  EXPECT_EQ(store_.Revision(user), top);
  const auto changes = kavora::wire::UserChanges::Parse(store_.Changes(user, top - 1));
  EXPECT_EQ(changes.revision, top);
  EXPECT_EQ(changes.name, "one");
  EXPECT_EQ(changes.text, "two");
}

TEST_F(AccountManagerTest, RemovedUserComesBackBareAtRevisionOne) {
  const UserId user = store_.CreateUser("key");
  store_.SetOnline(user);
  store_.RemoveUser(user);
  EXPECT_TRUE(store_.ListUsers().empty());
  EXPECT_EQ(store_.PublicKey(user), "");

  store_.SetText(user, "back");
  EXPECT_EQ(store_.Revision(user), 1u);
  EXPECT_EQ(store_.Changes(user, 0), Encode(user, uint32_t{1}, uint16_t(KeyText), "back"));
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(AccountManagerUserData, CreateUserStartsAtRevisionOneWithPlaceholderName) {
  AccountManager store;
  const UserId first = store.CreateUser("public key bytes");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(store.Revision(first), 1u);
  EXPECT_EQ(store.Changes(first, 0), Encode(uint32_t{1}, uint32_t{1}, uint16_t(KeyName), "???"));
  EXPECT_EQ(store.PublicKey(first), "public key bytes");
  EXPECT_EQ(store.CreateUser("other"), 2u);
  EXPECT_EQ(store.FindUser("public key bytes"), 0u);
}

TEST(AccountManagerUserData, RegistrationSequenceLeavesRevisionFour) {
  AccountManager store;
  const UserId user = store.CreateUser("k");
  store.SetOnline(user);
  store.SetAddress(user, "");
  store.SetUdpPort(user, 0);
  EXPECT_EQ(store.Revision(user), 4u);
  EXPECT_EQ(store.Changes(user, 1), Encode(user, uint32_t{4}, uint16_t(KeyOnline), uint8_t{1},
                                             uint16_t(KeyAddress), "", uint16_t(KeyUdpPort), uint16_t{0}));
  // The public key is never bumped, so clients never see it.
  EXPECT_EQ(store.Changes(user, 0).find("k"), std::string::npos);
}

struct LengthCase {
  const char* name;
  std::function<void(AccountManager&, UserId, const std::string&)> set;
  std::size_t limit;
};

TEST(AccountManagerUserData, ProfileSettersAcceptOneToTheirLimitInBytes) {
  const std::vector<LengthCase> cases = {
      {"name", [](AccountManager& s, UserId u, const std::string& v) { s.SetName(u, v); }, MaxNameBytes},
      {"text", [](AccountManager& s, UserId u, const std::string& v) { s.SetText(u, v); }, MaxTextBytes},
      {"trip", [](AccountManager& s, UserId u, const std::string& v) { s.SetTrip(u, v); }, MaxTripSecretBytes},
  };
  for (const LengthCase& c : cases) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, c.limit, c.limit + 1}) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(length) + " bytes");
      AccountManager store;
      const UserId user = store.CreateUser("k");
      c.set(store, user, std::string(length, 'n'));
      const bool accepted = length >= 1 && length <= c.limit;
      EXPECT_EQ(store.Revision(user), accepted ? 2u : 1u);
    }
  }
}

TEST(AccountManagerUserData, TripStoresOnlyTheDigestOfTheSecret) {
  AccountManager store;
  const UserId user = store.CreateUser("k");
  const std::string secret(64, 's');
  store.SetTrip(user, secret);
  ASSERT_EQ(store.Revision(user), 2u);
  const std::string digest = DigestText(secret);
  ASSERT_EQ(digest.size(), 20u);
  EXPECT_EQ(store.Changes(user, 1), Encode(user, uint32_t{2}, uint16_t(KeyTrip), digest));

  store.SetTrip(user, secret);
  EXPECT_EQ(store.Revision(user), 2u);
}

TEST(AccountManagerUserData, MultiByteNameIsCountedInBytes) {
  AccountManager store;
  const UserId user = store.CreateUser("k");
  std::string name;
  for (int i = 0; i < 11; ++i) {
    name += "\xE3\x81\x82";  // 3 bytes each: 33 bytes, 11 characters
  }
  store.SetName(user, name);
  EXPECT_EQ(store.Revision(user), 1u);
  name.resize(30);
  store.SetName(user, name);
  EXPECT_EQ(store.Revision(user), 2u);
}

// Removal timers, with a store whose delay is short.

constexpr auto ShortDelay = 200ms;

TEST(AccountManagerRemoval, OfflineUserIsRemovedNoEarlierThanTheDelay) {
  AccountManager store(ShortDelay);
  const UserId user = store.CreateUser("k");
  store.SetOnline(user);
  store.SetOffline(user);
  const auto scheduled = Clock::now();
  store.ScheduleRemoval(user);
  EXPECT_EQ(store.PendingRemovals(), 1u);

  // Every look that ended before the delay ran out must still find the user.
  while (true) {
    const bool present = store.Revision(user) != 0;
    const auto looked = Clock::now();
    if (looked - scheduled >= ShortDelay) {
      break;
    }
    ASSERT_TRUE(present) << "removed after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(looked - scheduled).count()
                         << " ms";
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(WaitFor([&] { return store.PendingRemovals() == 0; }));
  EXPECT_EQ(store.Revision(user), 0u);
  EXPECT_EQ(store.Changes(user, 0), "");
  EXPECT_EQ(store.PublicKey(user), "");
  EXPECT_TRUE(store.ListUsers().empty());
}

TEST(AccountManagerRemoval, UserBackOnlineIsKept) {
  AccountManager store(ShortDelay);
  const UserId user = store.CreateUser("k");
  store.SetOffline(user);
  store.ScheduleRemoval(user);
  store.SetOnline(user);
  const std::string changes = store.Changes(user, 0);
  ASSERT_TRUE(WaitFor([&] { return store.PendingRemovals() == 0; }));
  EXPECT_EQ(store.Changes(user, 0), changes);
}

TEST(AccountManagerRemoval, UserWithoutOnlineFlagIsRemoved) {
  AccountManager store(0ms);
  const UserId user = store.CreateUser("k");
  store.ScheduleRemoval(user);
  store.ScheduleRemoval(0);
  store.ScheduleRemoval(99);
  ASSERT_TRUE(WaitFor([&] { return store.PendingRemovals() == 0; }));
  EXPECT_TRUE(store.ListUsers().empty());
}

TEST(AccountManagerRemoval, FirstLogoutsTimerRemovesAfterASecondLogout) {
  AccountManager store(ShortDelay);
  const UserId user = store.CreateUser("k");
  store.SetOffline(user);
  store.ScheduleRemoval(user);
  std::this_thread::sleep_for(ShortDelay / 2);
  store.SetOnline(user);
  store.SetOffline(user);
  store.ScheduleRemoval(user);
  // The first timer removes the user; the removal takes the second along.
  ASSERT_TRUE(WaitFor([&] { return store.PendingRemovals() == 0; }));
  EXPECT_TRUE(store.ListUsers().empty());
}

TEST(AccountManagerRemoval, RepeatedLogoutsOfOneUserShareOneTimer) {
  // A client may name its own user in Logout again and again; within one
  // merge window (1/1800 of the delay: 1 s here) they share one timer, while
  // other users keep timers of their own.
  AccountManager store(1800s);
  const UserId user = store.CreateUser("k");
  const UserId other = store.CreateUser("o");
  for (int i = 0; i < 1000; ++i) store.ScheduleRemoval(user);
  store.ScheduleRemoval(other);
  EXPECT_EQ(store.PendingRemovals(), 2u);
}

TEST(AccountManagerRemoval, TimersRunInDeadlineOrderAcrossUsers) {
  // Between the two deadlines the first timer has run and the second not. A
  // look that ends past the second deadline cannot tell, as happens when the
  // machine stalls the test; that round is made again.
  constexpr int MaxRounds = 5;
  for (int round = 1;; ++round) {
    AccountManager store(ShortDelay);
    const UserId first = store.CreateUser("a");
    store.ScheduleRemoval(first);
    std::this_thread::sleep_for(ShortDelay / 2);
    const UserId second = store.CreateUser("b");
    const auto secondScheduled = Clock::now();
    store.ScheduleRemoval(second);
    ASSERT_TRUE(WaitFor([&] { return store.PendingRemovals() <= 1; }));
    const std::size_t pending = store.PendingRemovals();
    const std::vector<UserId> users = store.ListUsers();
    if (Clock::now() - secondScheduled < ShortDelay) {
      EXPECT_EQ(pending, 1u);
      EXPECT_EQ(users, std::vector<UserId>{second});
      return;
    }
    ASSERT_LT(round, MaxRounds) << "no look came before the second deadline";
  }
}

TEST(AccountManagerRemoval, SetOnlineRacingTheTimerNeverLosesTheUser) {
  // The check and the removal share one locked section: a SetOnline that
  // returned leaves the user in the store, whole or bare, never absent.
  AccountManager store(0ms);
  std::vector<UserId> users;
  for (int i = 0; i < 3000; ++i) {
    const UserId user = store.CreateUser("k");
    store.SetOffline(user);
    store.ScheduleRemoval(user);
    store.SetOnline(user);
    users.push_back(user);
  }
  ASSERT_TRUE(WaitFor([&] { return store.PendingRemovals() == 0; }));
  EXPECT_EQ(store.ListUsers(), users);
}

TEST(AccountManagerRemoval, DestructionAbandonsPendingTimersAndReturnsPromptly) {
  const auto start = Clock::now();
  for (int round = 0; round < 20; ++round) {
    auto store = std::make_unique<AccountManager>();  // the full 30-minute delay
    for (int i = 0; i < 50; ++i) {
      store->ScheduleRemoval(store->CreateUser("k"));
    }
    EXPECT_EQ(store->PendingRemovals(), 50u);
    store.reset();
  }
  // Timers falling due while the store goes away.
  for (int round = 0; round < 20; ++round) {
    auto store = std::make_unique<AccountManager>(1ms);
    for (int i = 0; i < 50; ++i) {
      store->ScheduleRemoval(store->CreateUser("k"));
    }
    std::this_thread::sleep_for(1ms);
    store.reset();
  }
  EXPECT_LT(Clock::now() - start, 10s);
}

// The bounded user table, with a store of three users at most.

TEST(AccountManagerUserTable, AFullTableEvictsTheLongestLoggedOutUserFirst) {
  AccountManager store(1800s, 3);
  const UserId a = store.CreateUser("a"), b = store.CreateUser("b"), c = store.CreateUser("c");
  for (const UserId u : {a, b, c}) store.SetOnline(u);
  EXPECT_EQ(store.CreateUser("d"), 0u);  // all online: nobody to evict

  store.SetOffline(b);
  store.ScheduleRemoval(b);
  store.SetOffline(a);
  store.ScheduleRemoval(a);
  store.ScheduleRemoval(b);  // a second logout keeps b's place at the front
  EXPECT_EQ(store.PendingRemovals(), 2u);

  const UserId d = store.CreateUser("d");
  EXPECT_EQ(d, c + 1);
  EXPECT_EQ(store.ListUsers(), (std::vector<UserId>{a, c, d}));
  EXPECT_EQ(store.PendingRemovals(), 1u);  // b's timer went with it
  const UserId e = store.CreateUser("e");
  EXPECT_EQ(store.ListUsers(), (std::vector<UserId>{c, d, e}));
  EXPECT_EQ(store.PendingRemovals(), 0u);
  EXPECT_EQ(store.CreateUser("f"), 0u);
  EXPECT_EQ(store.ListUsers(), (std::vector<UserId>{c, d, e}));
}

TEST(AccountManagerUserTable, AUserBackOnlineIsNotEvicted) {
  AccountManager store(1800s, 2);
  const UserId a = store.CreateUser("a"), b = store.CreateUser("b");
  store.SetOffline(a);
  store.ScheduleRemoval(a);
  store.SetOnline(a);
  store.SetOffline(b);
  store.ScheduleRemoval(b);
  store.CreateUser("c");
  EXPECT_EQ(store.ListUsers().front(), a);
  EXPECT_EQ(store.CreateUser("d"), 0u);
}

TEST(AccountManagerRemoval, LogoutsOfOneUserKeepAtMostTwoTimersAndNeverFail) {
  // Merge window 1 ms: logouts 2 ms apart each outlast it. The earliest timer
  // stays, the latest moves; nothing is refused however many come.
  AccountManager store(1800ms);
  const UserId user = store.CreateUser("k");
  store.SetOffline(user);
  for (int i = 0; i < 50; ++i) {
    store.ScheduleRemoval(user);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LE(store.PendingRemovals(), 2u);
  EXPECT_GE(store.PendingRemovals(), 1u);
}

}  // namespace
