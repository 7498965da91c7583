/*
 * Tests AccountManager without a network: how setters raise a user's revision, how a profile
 * record is applied, how logged-out users are removed after a delay, and how a full table makes
 * room. Revisions are read back through GetRevision and GetChanges, which give 0 and an empty
 * string for a user that is gone. Removal runs on the store's own timers, so those tests shorten
 * the delay and watch PendingRemovals until it settles.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/AccountManager.h"
#include "account/UserKeys.h"
#include "crypto/DigestText.h"
#include "network/Encoding.h"
#include "server/Logger.h"

namespace {

using namespace std::chrono_literals;
using network::Encode;
using Clock = std::chrono::steady_clock;

// Checks the condition every millisecond and returns as soon as it holds. The condition comes
// before the clock, so it is tried at least once however short the timeout. The 10 seconds only
// bound a failing test; a passing one does not wait them out.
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

std::string ProfileField(uint16_t key, const std::string& value) { return Encode(key, value); }

// Asking from 0 returns everything the user has, here just the placeholder name written at
// revision 1.
TEST(UserData, CreateUserStartsAtRevisionOneWithPlaceholderName) {
  AccountManager store;
  const UserId first = store.CreateUser("public key bytes");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(store.GetRevision(first), 1u);
  EXPECT_EQ(store.GetChanges(first, 0), Encode(uint32_t{1}, uint32_t{1}, uint16_t(KeyName), "???"));
  EXPECT_EQ(store.GetPublicKey(first), "public key bytes");
  EXPECT_EQ(store.CreateUser("other"), 2u);
  // Being created is not enough for FindUser: this user was never set online, and 0 means not
  // found.
  EXPECT_EQ(store.FindUser("public key bytes"), 0u);
}

// Each of the three calls adds one to the starting revision 1, even though the address is empty
// and the port is 0: a first value counts as a change.
TEST(UserData, RegistrationSequenceLeavesRevisionFour) {
  AccountManager store;
  const UserId user = store.CreateUser("k");
  store.SetOnline(user);
  store.SetAddress(user, "");
  store.SetUdpPort(user, 0);
  EXPECT_EQ(store.GetRevision(user), 4u);
  // Asking from 1 leaves out the placeholder name, which belongs to revision 1.
  EXPECT_EQ(store.GetChanges(user, 1), Encode(user, uint32_t{4}, uint16_t(KeyOnline), uint8_t{1},
                                             uint16_t(KeyAddress), "", uint16_t(KeyUdpPort), uint16_t{0}));
  // The public key is never bumped, so clients never see it.
  EXPECT_EQ(store.GetChanges(user, 0).find("k"), std::string::npos);
}

// Names a setter together with its limit, so that one loop can test all of them at the same
// lengths.
struct LengthCase {
  const char* name;
  std::function<void(AccountManager&, UserId, const std::string&)> set;
  std::size_t limit;
};

TEST(UserData, ProfileSettersAcceptOneToTheirLimitInBytes) {
  const std::vector<LengthCase> cases = {
      {"name", [](AccountManager& s, UserId u, const std::string& v) { s.SetName(u, v); }, MaxNameBytes},
      {"text", [](AccountManager& s, UserId u, const std::string& v) { s.SetText(u, v); }, MaxTextBytes},
      {"trip", [](AccountManager& s, UserId u, const std::string& v) { s.SetTrip(u, v); }, MaxTripSecretBytes},
  };
  for (const LengthCase& c : cases) {
    // Both sides of each border: 0 is too short, 1 and the limit are accepted, limit + 1 is too
    // long. A refused value leaves the revision at 1, which is how the test tells the two apart.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, c.limit, c.limit + 1}) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(length) + " bytes");
      // A new store for each length, so an earlier accepted value can't affect the result.
      AccountManager store;
      const UserId user = store.CreateUser("k");
      c.set(store, user, std::string(length, 'n'));
      const bool accepted = length >= 1 && length <= c.limit;
      EXPECT_EQ(store.GetRevision(user), accepted ? 2u : 1u);
    }
  }
}

// The length limit applies to the secret, while what is stored and sent out is its digest of 20
// characters.
TEST(UserData, TripStoresOnlyTheDigestOfTheSecret) {
  AccountManager store;
  const UserId user = store.CreateUser("k");
  const std::string secret(64, 's');
  store.SetTrip(user, secret);
  ASSERT_EQ(store.GetRevision(user), 2u);
  const std::string digest = DigestText(secret);
  ASSERT_EQ(digest.size(), 20u);
  EXPECT_EQ(store.GetChanges(user, 1), Encode(user, uint32_t{2}, uint16_t(KeyTrip), digest));

  // The same secret gives the same digest, so nothing changes and the revision stays at 2.
  store.SetTrip(user, secret);
  EXPECT_EQ(store.GetRevision(user), 2u);
}

TEST(UserData, MultiByteNameIsCountedInBytes) {
  AccountManager store;
  const UserId user = store.CreateUser("k");
  std::string name;
  for (int i = 0; i < 11; ++i) {
    name += "\xE3\x81\x82";  // 3 bytes each: 33 bytes, 11 characters
  }
  store.SetName(user, name);
  // 33 bytes are refused although they are only 11 characters.
  EXPECT_EQ(store.GetRevision(user), 1u);
  // 30 bytes are ten whole characters, so the cut does not split one.
  name.resize(30);
  store.SetName(user, name);
  EXPECT_EQ(store.GetRevision(user), 2u);
}

// The record is applied to a user at revision 1; changesSince1 holds the full bytes GetChanges
// must return, or nothing when no field changed.
struct ProfileCase {
  const char* name;
  std::string record;
  uint32_t revisionAfter;       // from 1, right after CreateUser
  std::string changesSince1;    // the record's effect
  bool malformed;
};

TEST(UserData, ApplyProfileAppliesFieldsInTurn) {
  const UserId u = 1;
  const std::string text = ProfileField(KeyText, "hello");
  const std::vector<ProfileCase> cases = {
      {"overlong name skipped, text applied", ProfileField(KeyName, std::string(40, 'a')) + text, 2,
       Encode(u, uint32_t{2}, uint16_t(KeyText), "hello"), false},
      {"unknown key is two bytes only", Encode(uint16_t{100}) + text, 2,
       Encode(u, uint32_t{2}, uint16_t(KeyText), "hello"), false},
      {"three changed fields, three bumps",
       ProfileField(KeyName, "Bob") + ProfileField(KeyTrip, "pw") + text, 4,
       Encode(u, uint32_t{4}, uint16_t(KeyName), "Bob", uint16_t(KeyTrip), DigestText("pw"), uint16_t(KeyText),
              "hello"),
       false},
      {"unchanged name, empty text: no bump", ProfileField(KeyName, "???") + ProfileField(KeyText, ""), 1, "",
       false},
      {"single byte where a key belongs", text + std::string(1, '\0'), 2,
       Encode(u, uint32_t{2}, uint16_t(KeyText), "hello"), true},
      {"length beyond the record", text + Encode(uint16_t(KeyName), uint32_t{10}) + "abc", 2,
       Encode(u, uint32_t{2}, uint16_t(KeyText), "hello"), true},
      {"key with no length", text + Encode(uint16_t(KeyTrip)) + "\0\0", 2,
       Encode(u, uint32_t{2}, uint16_t(KeyText), "hello"), true},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.name);
    AccountManager store;
    ASSERT_EQ(store.CreateUser("k"), u);
    // Only the exception differs between the two kinds of record; the state checks below apply to
    // both.
    if (c.malformed) {
      EXPECT_THROW(store.ApplyProfile(u, c.record), network::MalformedBody);
    } else {
      EXPECT_NO_THROW(store.ApplyProfile(u, c.record));
    }
    EXPECT_EQ(store.GetRevision(u), c.revisionAfter);
    EXPECT_EQ(store.GetChanges(u, 1), c.changesSince1);
  }
}

// With user 0 the record is still read to its end. The name and the trip each fail at the user
// lookup and log an error, while the empty text and the unknown key 7 do not get that far.
TEST(UserData, ProfileForNoUserLogsOncePerAcceptedField) {
  AccountManager store;
  int errors = 0;
  Logger::Instance().SetObserver([&](const std::string& line) {
    errors += line.ends_with("ERROR: Invalid session id\n") ? 1 : 0;
  });
  store.ApplyProfile(0, ProfileField(KeyName, "ok") + ProfileField(KeyText, "") + ProfileField(KeyTrip, "pw") +
                            Encode(uint16_t{7}));
  // The observer refers to the local counter, so it goes before the counter does.
  Logger::Instance().SetObserver({});
  EXPECT_EQ(errors, 2);
  EXPECT_TRUE(store.ListUsers().empty());
}

// Removal timers, with a store whose delay is short.

constexpr auto ShortDelay = 200ms;

TEST(UserRemoval, OfflineUserIsRemovedNoEarlierThanTheDelay) {
  AccountManager store(ShortDelay);
  const UserId user = store.CreateUser("k");
  store.SetOnline(user);
  store.SetOffline(user);
  // Read before the timer is set, so the measured time is never shorter than the timer's own. A
  // look that ended within 200 ms by this clock was surely before the deadline.
  const auto scheduled = Clock::now();
  store.ScheduleRemoval(user);
  EXPECT_EQ(store.PendingRemovals(), 1u);

  // Every look that ended before the delay ran out must still find the user.
  while (true) {
    // The look comes first and the clock second. The other way round, a pause between the two
    // could let the timer run out and make a correct removal seem early.
    const bool present = store.GetRevision(user) != 0;
    const auto looked = Clock::now();
    if (looked - scheduled >= ShortDelay) {
      break;
    }
    ASSERT_TRUE(present) << "removed after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(looked - scheduled).count()
                         << " ms";
    std::this_thread::sleep_for(5ms);
  }
  // The delay is a lower limit only; the removal itself may come a little later.
  ASSERT_TRUE(WaitFor([&] { return store.PendingRemovals() == 0; }));
  EXPECT_EQ(store.GetRevision(user), 0u);
  EXPECT_EQ(store.GetChanges(user, 0), "");
  EXPECT_EQ(store.GetPublicKey(user), "");
  EXPECT_TRUE(store.ListUsers().empty());
}

// Going online does not cancel the timer. It runs out, finds the user online and leaves it alone,
// so the pending count still falls to 0.
TEST(UserRemoval, UserBackOnlineIsKept) {
  AccountManager store(ShortDelay);
  const UserId user = store.CreateUser("k");
  store.SetOffline(user);
  store.ScheduleRemoval(user);
  store.SetOnline(user);
  // Taken after SetOnline, so any difference later would come from the timer.
  const std::string changes = store.GetChanges(user, 0);
  ASSERT_TRUE(WaitFor([&] { return store.PendingRemovals() == 0; }));
  EXPECT_EQ(store.GetChanges(user, 0), changes);
}

// A user that never had an online flag counts as offline. Ids 0 and 99 belong to no user; their
// calls must do no harm and leave no timer behind.
TEST(UserRemoval, UserWithoutOnlineFlagIsRemoved) {
  AccountManager store(0ms);
  const UserId user = store.CreateUser("k");
  store.ScheduleRemoval(user);
  store.ScheduleRemoval(0);
  store.ScheduleRemoval(99);
  ASSERT_TRUE(WaitFor([&] { return store.PendingRemovals() == 0; }));
  EXPECT_TRUE(store.ListUsers().empty());
}

// The first logout is at 0 ms and the second at about 100 ms. The timer due at 200 ms looks only
// at whether the user is offline at that moment, so the user goes then and not at 300 ms. The two
// logouts lie far outside the merge window of about 0.1 ms, so each has its own timer.
TEST(UserRemoval, FirstLogoutsTimerRemovesAfterASecondLogout) {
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

TEST(UserRemoval, RepeatedLogoutsOfOneUserShareOneTimer) {
  // A client may name its own user in Logout again and again; within one
  // merge window (1/1800 of the delay: 1 s here) they share one timer, while
  // other users keep timers of their own.
  AccountManager store(1800s);
  const UserId user = store.CreateUser("k");
  const UserId other = store.CreateUser("o");
  for (int i = 0; i < 1000; ++i) store.ScheduleRemoval(user);
  store.ScheduleRemoval(other);
  // One timer for the thousand calls and one for the other user. The delay of 30 minutes keeps
  // either from running out during the test.
  EXPECT_EQ(store.PendingRemovals(), 2u);
}

// The timers are due about 100 ms apart. When the count has dropped from 2 to 1, the user left
// over must be the one scheduled last.
TEST(UserRemoval, TimersRunInDeadlineOrderAcrossUsers) {
  AccountManager store(ShortDelay);
  const UserId first = store.CreateUser("a");
  store.ScheduleRemoval(first);
  std::this_thread::sleep_for(ShortDelay / 2);
  const UserId second = store.CreateUser("b");
  store.ScheduleRemoval(second);
  ASSERT_TRUE(WaitFor([&] { return store.PendingRemovals() == 1; }));
  EXPECT_EQ(store.ListUsers(), std::vector<UserId>{second});
}

// With no delay the timer may run before or after SetOnline. If it runs first, SetOnline puts the
// user back under the same id without its other data; if it runs later, it sees the online flag.
// The 3000 rounds give both orders a chance to happen.
TEST(UserRemoval, SetOnlineRacingTheTimerNeverLosesTheUser) {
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
  // Comparing whole lists finds a lost user as well as an extra one.
  EXPECT_EQ(store.ListUsers(), users);
}

// Destroying a store must not wait for its timers: even one wait for the 30-minute delay would
// break the 10-second limit at the end.
TEST(UserRemoval, DestructionAbandonsPendingTimersAndReturnsPromptly) {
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
    // As long as the delay itself, so that some timers fall due just as reset runs.
    std::this_thread::sleep_for(1ms);
    store.reset();
  }
  EXPECT_LT(Clock::now() - start, 10s);
}

// The bounded user table, with a store of three users at most.

TEST(UserTable, AFullTableEvictsTheLongestLoggedOutUserFirst) {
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
  // The refused call for "d" above used up no id, and b's id is not given out again.
  EXPECT_EQ(d, c + 1);
  EXPECT_EQ(store.ListUsers(), (std::vector<UserId>{a, c, d}));
  EXPECT_EQ(store.PendingRemovals(), 1u);  // b's timer went with it
  const UserId e = store.CreateUser("e");
  EXPECT_EQ(store.ListUsers(), (std::vector<UserId>{c, d, e}));
  EXPECT_EQ(store.PendingRemovals(), 0u);
  EXPECT_EQ(store.CreateUser("f"), 0u);
  EXPECT_EQ(store.ListUsers(), (std::vector<UserId>{c, d, e}));
}

// The timer of a is older than that of b, but a is online again, so b has to make room for "c".
// After that a is online and the new user was never logged out, which leaves nobody to evict for
// "d".
TEST(UserTable, AUserBackOnlineIsNotEvicted) {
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

// At about 100 ms in all, the logouts end long before the first timer is due at 1800 ms, so at
// least one must still be pending.
TEST(UserRemoval, LogoutsOfOneUserKeepAtMostTwoTimersAndNeverFail) {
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
