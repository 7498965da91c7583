/*
 * Checks how profile records, single field updates and requests for changes alter a user's stored
 * data, and what the connected peers are told about it. The first tests call ApplyProfile on a
 * bare AccountManager; the fixture tests send frames through HandlerRig and then read the peers'
 * queues and the log. Expected revisions count from 1 right after CreateUser, or from 4 after a
 * login on the rig, and go up by one for each changed field. Reading a peer's queue empties it, so
 * every check sees just what came since the last read.
 */
#include <kavora/account/AccountManager.h>
#include <kavora/base/Logger.h>
#include <kavora/client/ChangeRecord.h>
#include <kavora/client/ProfileRecord.h>
#include <kavora/crypto/DigestText.h>
#include <kavora/handler/SyncCommands.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Frame.h>
#include <kavora/base/LineBudget.h>
#include <kavora/wire/UserKeys.h>
#include <kavora/client/Client.h>
#include <kavora/wire/Bodies.h>
#include "support/HandlerRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::account;
using namespace kavora::handler;
using namespace kavora::client;

namespace {

// Every UserRevision the peer got and has not taken; its other frames go too.
std::vector<kavora::client::UserRevisionMsg> Revisions(RigPeer& peer) {
  // Keeps the order of arrival, which the list tests rely on when they compare entry i with user i
  // + 1.
  std::vector<kavora::client::UserRevisionMsg> all;
  for (const auto& received : peer.TakeAll()) {
    if (received.header == number::UserRevision) all.push_back(kavora::client::UserRevisionMsg::Parse(received.body));
  }
  return all;
}

// The layout is a 16-bit key, a 32-bit length and then the bytes; the malformed cases below break
// off inside one of these parts.
std::string ProfileField(uint16_t key, const std::string& value) { return Encode(key, value); }

struct ProfileCase {
  const char* name;
  std::string record;
  uint32_t revisionAfter;       // from 1, right after CreateUser
  std::string changesSince1;    // the record's effect
  // When set, ApplyProfile must throw MalformedBody, yet the fields before the break stay applied.
  bool malformed;
};

TEST(SyncCommandsApplyProfile, AppliesFieldsInTurn) {
  const UserId u = 1;
  const std::string text = ProfileField(KeyText, "hello");
  // Each changed field costs one revision: name, trip and text take it from 1 to 4, while a
  // skipped or unchanged field costs none. The malformed records all start with a good text, so
  // they end at 2 although the call throws.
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
    // A fresh store for each case, so that the user id is 1 and the revision starts at 1 every
    // time.
    AccountManager store;
    ASSERT_EQ(store.CreateUser("k"), u);
    if (c.malformed) {
      EXPECT_THROW(SyncCommands::ApplyProfile(store, u, c.record), kavora::wire::MalformedBody);
    } else {
      EXPECT_NO_THROW(SyncCommands::ApplyProfile(store, u, c.record));
    }
    // Checked after a throw as well: this is what shows that a broken record is not rolled back.
    EXPECT_EQ(store.Revision(u), c.revisionAfter);
    EXPECT_EQ(store.Changes(u, 1), c.changesSince1);
  }
}

TEST(SyncCommandsApplyProfile, NoUserLogsOncePerAcceptedField) {
  AccountManager store;
  int errors = 0;
  // Matched by the end of the line, so whatever the logger puts in front of the level does not
  // matter.
  Logger::Instance().SetObserver([&](const std::string& line) {
    errors += line.ends_with("ERROR: Invalid session id\n") ? 1 : 0;
  });
  SyncCommands::ApplyProfile(store, 0, ProfileField(KeyName, "ok") + ProfileField(KeyText, "") + ProfileField(KeyTrip, "pw") +
                            Encode(uint16_t{7}));
  // The observer holds a reference to the local counter, so it has to be removed before the test
  // returns.
  Logger::Instance().SetObserver({});
  // Four fields give two errors: the name and the trip. The empty text and the bare unknown key 7
  // add none.
  EXPECT_EQ(errors, 2);
  EXPECT_TRUE(store.ListUsers().empty());
}

class SyncCommandsTest : public ::testing::Test {
 protected:
  void ProfileUpdate(RigPeer& peer, const kavora::client::ProfileRecord& record) {
    rig.Send(peer, number::ProfileUpdate, record.Bytes());
  }
  // The key travels as 32 bits here, not as the 16 bits used inside a profile record.
  void FieldUpdate(RigPeer& peer, uint32_t key, const std::string& value) {
    rig.Send(peer, number::ProfileFieldUpdate, kavora::wire::ProfileFieldUpdate{key, value}.Encode());
  }

  HandlerRig rig;
};

TEST_F(SyncCommandsTest, ChangesRequestListsWhatChangedAfterTheHeldRevision) {
  // This first login becomes user 1, the one most cases ask about; the asker is a second user.
  rig.LoggedIn();
  RigPeer& asker = rig.LoggedIn();
  // Drops what the logins left in the queue, so that the emptiness check in the loop judges the
  // replies alone.
  asker.TakeAll();

  struct Case {
    uint32_t user;
    uint32_t since;
    std::string expected;  // hex of the reply body; empty for no reply
  };
  const std::string address = Encode(uint16_t{240}, std::string("127.0.0.1"));
  const std::string port = Encode(uint16_t{241}, uint16_t{0});
  // Since 0 returns all fields, since 2 just the address and port that came with revisions 3 and
  // 4. Holding the current revision 4, claiming a later one such as 9, or naming the unknown user
  // 77 draws no reply.
  const std::vector<Case> cases = {
      {1, 0, Hex(Encode(uint32_t{1}, uint32_t{4}, uint16_t{2}, uint8_t{1}, uint16_t{163}, std::string("???")) +
                 address + port)},
      {1, 2, Hex(Encode(uint32_t{1}, uint32_t{4}) + address + port)},
      {1, 4, ""},
      {1, 9, ""},
      {77, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "user " << c.user << " since " << c.since);
    const std::size_t mark = rig.Log().Size();
    rig.Send(asker, number::UserChangesRequest, kavora::wire::UserChangesRequest{c.user, c.since}.Encode());
    const auto reply = asker.Next(number::UserChanges);
    // A missing reply is turned into an empty string, so one comparison covers both kinds of case.
    EXPECT_EQ(reply ? Hex(reply->body) : std::string(), c.expected);
    EXPECT_TRUE(asker.TakeAll().empty());
    // Two 32-bit numbers make the 8 bytes. Comparing the whole list also proves that an unanswered
    // request logs no error.
    EXPECT_EQ(rig.LinesSince(mark), std::vector<std::string>{"INFO: Receive: 0x0000000c 8byte from 127.0.0.1"});
  }
}

TEST_F(SyncCommandsTest, FieldUpdateAnnouncesARevisionOnlyWhenItChanged) {
  RigPeer& sender = rig.LoggedIn();
  RigPeer& other = rig.LoggedIn();
  RigPeer& anonymous = rig.Connect();
  sender.TakeAll();

  // A new name reaches everyone, the sender and unbound sessions included.
  FieldUpdate(sender, 163, "alice");
  for (RigPeer* c : {&sender, &other, &anonymous}) {
    const auto revisions = Revisions(*c);
    ASSERT_EQ(revisions.size(), 1u);
    EXPECT_EQ(revisions[0].userId, 1u);
    EXPECT_EQ(revisions[0].revision, 5u);
  }

  // No change, or nothing that may change: nothing is sent, the receive line is written.
  const std::vector<std::pair<uint32_t, std::string>> unchanged = {
      {163, "alice"}, {166, "x"}, {163, std::string(33, 'n')}, {165, ""}};
  // In turn: the name already held, a key that changes nothing, a name of 33 characters, which is
  // too long, and an empty text where none was set.
  for (const auto& [key, value] : unchanged) {
    const std::size_t mark = rig.Log().Size();
    FieldUpdate(sender, key, value);
    EXPECT_EQ(rig.LinesSince(mark).size(), 1u) << key;
  }
  EXPECT_TRUE(other.TakeAll().empty());
  // Still 5, the value after "alice", so none of the four updates cost a revision.
  EXPECT_EQ(rig.Accounts().Revision(1), 5u);

  // A trip is kept as its digest only.
  FieldUpdate(sender, 164, "secret");
  ASSERT_EQ(Revisions(other).size(), 1u);
  // Asking for changes after 5 leaves out the earlier name and returns the trip, which made
  // revision 6.
  const auto record = kavora::client::ChangeRecord::Parse(rig.Accounts().Changes(1, 5));
  EXPECT_EQ(record.trip, DigestText("secret"));
  EXPECT_EQ(record.trip->size(), 20u);
}

TEST_F(SyncCommandsTest, ProfileUpdateListsEveryRevisionAndAnnouncesTheSender) {
  RigPeer& first = rig.LoggedIn();
  RigPeer& second = rig.LoggedIn();
  RigPeer& third = rig.LoggedIn();
  RigPeer& anonymous = rig.Connect();
  for (RigPeer* c : {&first, &second, &third}) c->TakeAll();

  // Name and text both change: two steps, announced once with the final revision.
  const auto listedAt = std::chrono::steady_clock::now();
  ProfileUpdate(third, kavora::client::ProfileRecord().Name("carol").Text("hello"));
  const auto listed = Revisions(third);
  // Exactly three: the sender learns its own new revision from the list and gets no separate
  // announcement on top.
  ASSERT_EQ(listed.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listed[i].userId, i + 1);
    // The third user went from 4 to 6 through name and text; the list already shows it, so the
    // record is applied before the list is built.
    EXPECT_EQ(listed[i].revision, i == 2 ? 6u : 4u);
  }
  for (RigPeer* c : {&first, &second, &anonymous}) {
    const auto revisions = Revisions(*c);
    ASSERT_EQ(revisions.size(), 1u);
    EXPECT_EQ(revisions[0].userId, 3u);
    EXPECT_EQ(revisions[0].revision, 6u);
  }

  // An empty record only asks for the list; the others hear the unchanged
  // revision at once. Requests within the interval after a list have theirs
  // sent once the interval is over, not at once and not never.
  ProfileUpdate(third, kavora::client::ProfileRecord());
  ProfileUpdate(third, kavora::client::ProfileRecord());
  // One announcement for each of the two empty requests, as the wait holds back lists but not
  // announcements.
  EXPECT_EQ(Revisions(first).size(), 2u);
  std::vector<kavora::client::UserRevisionMsg> relisted = Revisions(third);
  EXPECT_TRUE(relisted.empty());
  ASSERT_TRUE(rig.RunUntil(
      [&] {
        // Reading empties the queue, so the entries are gathered across calls until a full list of
        // three is there.
        for (const auto& r : Revisions(third)) relisted.push_back(r);
        return relisted.size() >= 3;
      },
      SyncCommands::MinUserListInterval * 3));
  // The clock was read before the first request, so the time measured can't come out shorter than
  // the server's own wait.
  EXPECT_GE(std::chrono::steady_clock::now() - listedAt, SyncCommands::MinUserListInterval);
  // Three entries, not six: the two waiting requests are answered by one list.
  ASSERT_EQ(relisted.size(), 3u);
  EXPECT_EQ(relisted[2].revision, 6u);
  EXPECT_EQ(rig.Log().Count("INFO: Receive: 0x00000011 0byte from 127.0.0.1"), 2u);
}

// After a list, a connection waits at least a second, and as long as the
// list's bytes take at the list rate: a two-byte request cannot draw a large
// list at the rate of the requests.
TEST(SyncCommandsListWait, LargeListsAreSpacedByTheirBytes) {
  struct Case {
    std::size_t bytes;
    int64_t milliseconds;
  };
  // An entry is 9 bytes, so 100 users stay far below the one-second minimum. At 16384 bytes a
  // second 900000 bytes take 54931.6 ms, and the fraction is dropped.
  const std::vector<Case> cases = {
      {0, 1000},
      {900, 1000},  // a stage of 100 users: once a second as before
      {SyncCommands::UserListBytesPerSecond, 1000},
      {SyncCommands::UserListBytesPerSecond * 3, 3000},
      {900000, 54931},  // 100,000 users
  };
  for (const Case& c : cases) EXPECT_EQ(SyncCommands::ListWait(c.bytes).count(), c.milliseconds) << c.bytes;
}

// The list is encoded once and shared while nothing changes; a new user and
// a new revision both show in the next one.
TEST_F(SyncCommandsTest, TheSharedListFollowsEveryChange) {
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  auto listOf = [](RigPeer& peer) {
    Pairs pairs;
    for (const auto& r : Revisions(peer)) pairs.emplace_back(r.userId, r.revision);
    return pairs;
  };
  RigPeer& first = rig.LoggedIn();
  ProfileUpdate(first, kavora::client::ProfileRecord());
  EXPECT_EQ(listOf(first), (Pairs{{1, 4}}));
  RigPeer& second = rig.LoggedIn();
  // Each list is requested by a new connection, because a second request from the same one would
  // be held back for the interval.
  ProfileUpdate(second, kavora::client::ProfileRecord().Name("bob"));
  EXPECT_EQ(listOf(second), (Pairs{{1, 4}, {2, 5}}));
  RigPeer& third = rig.LoggedIn();
  ProfileUpdate(third, kavora::client::ProfileRecord());
  EXPECT_EQ(listOf(third), (Pairs{{1, 4}, {2, 5}, {3, 4}}));
}

TEST_F(SyncCommandsTest, ACutProfileRecordKeepsTheFieldsBeforeTheCutAndSendsNothing) {
  RigPeer& sender = rig.LoggedIn();
  RigPeer& other = rig.LoggedIn();
  sender.TakeAll();
  const std::size_t mark = rig.Log().Size();

  std::string record = kavora::client::ProfileRecord().Name("dave").Bytes();
  // Announces 10 bytes but carries 3, so parsing fails after the complete name field.
  record += Encode(uint16_t{165}, uint32_t{10}) + "abc";
  rig.Send(sender, number::ProfileUpdate, record);

  const std::vector<std::string> lines = rig.LinesSince(mark);
  // The error takes the place of the usual receive line; it does not come in addition to it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR: ProfileUpdate: body ends inside", 0), 0u) << lines[0];
  EXPECT_TRUE(sender.TakeAll().empty());
  EXPECT_TRUE(other.TakeAll().empty());
  // The name is stored as a change after revision 4 although no peer was told of it.
  EXPECT_EQ(kavora::client::ChangeRecord::Parse(rig.Accounts().Changes(1, 4)).name, "dave");
}

}  // namespace
