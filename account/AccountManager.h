#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <kavora/account/RemovalTimer.h>
#include <kavora/wire/CommandNumber.h>

using network::Revision;
using network::UserId;

// The in-memory store of users: typed values under numeric keys, a revision
// per user that every bumping change raises by one, change records, and the
// delayed removal of users that went offline.
class AccountManager {
 public:
  static constexpr std::chrono::milliseconds DefaultRemovalDelay{1800000};
  // Users the table holds at most; CreateUser makes room by evicting the
  // longest logged-out user, and refuses when there is none.
  static constexpr std::size_t DefaultMaxUsers = 100000;

  explicit AccountManager(std::chrono::milliseconds removalDelay = DefaultRemovalDelay,
                          std::size_t maxUsers = DefaultMaxUsers);
  ~AccountManager();
  AccountManager(const AccountManager&) = delete;
  AccountManager& operator=(const AccountManager&) = delete;

  // Typed setters: user 0 logs "Invalid session id"; an equal value changes
  // nothing; with bump the user's revision rises by one and stamps the entry.
  // A revision never wraps: at its maximum it stays there, and the changes
  // still reach clients that hold an older revision.
  void SetByte(UserId user, int32_t key, uint8_t value, bool bump);
  void SetShort(UserId user, int32_t key, uint16_t value, bool bump);
  void SetInt(UserId user, int32_t key, uint32_t value, bool bump);
  void SetString(UserId user, int32_t key, std::string_view value, bool bump);

  Revision GetRevision(UserId user) const;
  std::string GetChanges(UserId user, Revision since) const;
  std::vector<UserId> ListUsers() const;
  // Every user with its revision, in ascending order, in one look.
  std::vector<std::pair<UserId, uint32_t>> ListRevisions() const;
  // Moves on whenever a user is added or removed or a revision changes;
  // equal counts mean an equal ListRevisions.
  uint64_t ChangeCount() const;
  void RemoveUser(UserId user);
  // Ids count up from 1; after the largest they start again from 1, skipping
  // 0 and every id still in the table.
  UserId NewUserId();
  // The next id handed out is the first free one after `last`: for starting a
  // store at a boundary of the id range.
  void ContinueIdsAfter(UserId last);

  // User data. With the table full and no logged-out user to evict, nothing
  // is created and the result is 0.
  UserId CreateUser(std::string_view publicKey);
  UserId FindUser(std::string_view key) const;
  void SetOnline(UserId user);
  void SetOffline(UserId user);
  void SetName(UserId user, std::string_view name);
  void SetTrip(UserId user, std::string_view secret);
  void SetText(UserId user, std::string_view text);
  void SetAddress(UserId user, std::string_view address);
  void SetUdpPort(UserId user, uint16_t port);
  // The setter of a profile key (name, trip or text); other keys change nothing.
  void SetProfileField(UserId user, uint32_t key, std::string_view value);
  std::string GetPublicKey(UserId user) const;
  // Removes the user after the removal delay unless it is online by then.
  void ScheduleRemoval(UserId user);

  // What operators are shown of one user.
  struct UserSummary {
    UserId id = 0;
    std::string name;
    bool online = false;
    uint32_t revision = 0;
    // Logged out and waiting for its delayed removal.
    bool removalPending = false;
  };
  // The first `most` users in id order, under one short hold of the lock.
  std::vector<UserSummary> Summaries(std::size_t most) const;
  std::size_t UserCount() const;
  // The user's name; empty for a user the store does not hold.
  std::string NameOf(UserId user) const;

  // Removals scheduled and not yet run.
  std::size_t PendingRemovals() const;
  std::size_t MaxUsers() const { return maxUsers_; }

 private:
  // Whether a profile key takes the value: 1 byte up to the key's limit.
  static bool AcceptsProfileValue(uint32_t key, std::string_view value);
  struct UserEntry {
    Revision revision = 0;  // the user's revision at the entry's last bumping change
    std::string value;      // wire encoding of the value
  };
  using UserData = std::map<int32_t, UserEntry>;

  // SetLocked is for callers that hold mutex_: the store never re-enters its
  // lock, so a plain mutex serves. Set checks the id and takes the lock.
  void SetLocked(UserId user, int32_t key, std::string encoded, bool bump);
  void Set(UserId user, int32_t key, std::string encoded, bool bump);
  static Revision RevisionOf(const UserData& data);
  void RemoveIfOffline(UserId user);
  static bool IsOnline(const UserData& data);
  // For callers that hold mutex_: the user leaves the table, its timers and
  // the logged-out order.
  void EraseLocked(std::map<UserId, UserData>::iterator user);
  bool EvictOldestLoggedOut();
  UserId NewUserIdLocked();

  mutable std::mutex mutex_;
  std::map<UserId, UserData> users_;
  UserId lastUserId_ = 0;
  const std::size_t maxUsers_;
  // Users in the order of their first logout still waiting for removal: the
  // front is evicted first when the table is full.
  std::map<uint64_t, UserId> loggedOut_;
  std::unordered_map<UserId, uint64_t> loggedOutAt_;
  uint64_t logouts_ = 0;
  uint64_t changes_ = 0;
  // Last: its thread is joined before the table it touches goes away.
  RemovalTimer removals_;
};
