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

namespace kavora::account {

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
  void SetByte(wire::UserId user, int32_t key, uint8_t value, bool bump);
  void SetShort(wire::UserId user, int32_t key, uint16_t value, bool bump);
  void SetInt(wire::UserId user, int32_t key, uint32_t value, bool bump);
  void SetString(wire::UserId user, int32_t key, std::string_view value, bool bump);

  wire::Revision Revision(wire::UserId user) const;
  std::string Changes(wire::UserId user, wire::Revision since) const;
  std::vector<wire::UserId> ListUsers() const;
  // Every user with its revision, in ascending order, in one look.
  std::vector<std::pair<wire::UserId, uint32_t>> ListRevisions() const;
  // Moves on whenever a user is added or removed or a revision changes;
  // equal counts mean an equal ListRevisions.
  uint64_t ChangeCount() const;
  void RemoveUser(wire::UserId user);
  // Ids count up from 1; after the largest they start again from 1, skipping
  // 0 and every id still in the table.
  wire::UserId NewUserId();
  // The next id handed out is the first free one after `last`: for starting a
  // store at a boundary of the id range.
  void ContinueIdsAfter(wire::UserId last);

  // User data. With the table full and no logged-out user to evict, nothing
  // is created and the result is 0.
  wire::UserId CreateUser(std::string_view publicKey);
  wire::UserId FindUser(std::string_view key) const;
  void SetOnline(wire::UserId user);
  void SetOffline(wire::UserId user);
  void SetName(wire::UserId user, std::string_view name);
  void SetTrip(wire::UserId user, std::string_view secret);
  void SetText(wire::UserId user, std::string_view text);
  void SetAddress(wire::UserId user, std::string_view address);
  void SetUdpPort(wire::UserId user, uint16_t port);
  // The setter of a profile key (name, trip or text); other keys change nothing.
  void SetProfileField(wire::UserId user, uint32_t key, std::string_view value);
  std::string PublicKey(wire::UserId user) const;
  // Removes the user after the removal delay unless it is online by then.
  void ScheduleRemoval(wire::UserId user);

  // What operators are shown of one user.
  struct UserSummary {
    wire::UserId id = 0;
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
  std::string NameOf(wire::UserId user) const;

  // Removals scheduled and not yet run.
  std::size_t PendingRemovals() const;
  std::size_t MaxUsers() const { return maxUsers_; }

 private:
  // Whether a profile key takes the value: 1 byte up to the key's limit.
  static bool AcceptsProfileValue(uint32_t key, std::string_view value);
  struct UserEntry {
    wire::Revision revision = 0;  // the user's revision at the entry's last bumping change
    std::string value;      // wire encoding of the value
  };
  using UserData = std::map<int32_t, UserEntry>;

  // SetLocked is for callers that hold mutex_: the store never re-enters its
  // lock, so a plain mutex serves. Set checks the id and takes the lock.
  void SetLocked(wire::UserId user, int32_t key, std::string encoded, bool bump);
  void Set(wire::UserId user, int32_t key, std::string encoded, bool bump);
  static wire::Revision RevisionOf(const UserData& data);
  void RemoveIfOffline(wire::UserId user);
  static bool IsOnline(const UserData& data);
  // For callers that hold mutex_: the user leaves the table, its timers and
  // the logged-out order.
  void EraseLocked(std::map<wire::UserId, UserData>::iterator user);
  bool EvictOldestLoggedOut();
  wire::UserId NewUserIdLocked();

  mutable std::mutex mutex_;
  std::map<wire::UserId, UserData> users_;
  wire::UserId lastUserId_ = 0;
  const std::size_t maxUsers_;
  // Users in the order of their first logout still waiting for removal: the
  // front is evicted first when the table is full.
  std::map<uint64_t, wire::UserId> loggedOut_;
  std::unordered_map<wire::UserId, uint64_t> loggedOutAt_;
  uint64_t logouts_ = 0;
  uint64_t changes_ = 0;
  // Last: its thread is joined before the table it touches goes away.
  RemovalTimer removals_;
};

}  // namespace kavora::account
