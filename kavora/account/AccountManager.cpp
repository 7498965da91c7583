#include <kavora/account/AccountManager.h>

#include <kavora/base/Logger.h>
#include <kavora/crypto/DigestText.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/UserKeys.h>

#include <limits>

namespace kavora::account {

using wire::EncodeString;
using wire::EncodeU16;
using wire::EncodeU32;
using wire::EncodeU8;

AccountManager::AccountManager(std::chrono::milliseconds removalDelay, std::size_t maxUsers)
    : maxUsers_(maxUsers),
      removals_(removalDelay, [this](wire::UserId user) { RemoveIfOffline(user); }) {}

AccountManager::~AccountManager() = default;

wire::Revision AccountManager::RevisionOf(const UserData& data) {
  const auto entry = data.find(wire::KeyRevision);
  if (entry == data.end()) {
    return 0;
  }
  std::string_view value = entry->second.value;
  return wire::TakeU32(value, "revision");
}

void AccountManager::SetLocked(wire::UserId user, int32_t key, std::string encoded, bool bump) {
  auto found = users_.find(user);
  if (found != users_.end()) {
    // Equal encodings are equal values of the same type; a value of another
    // type under the key is never taken as equal.
    const auto entry = found->second.find(key);
    if (entry != found->second.end() && entry->second.value == encoded) {
      return;
    }
  } else {
    found = users_.emplace(user, UserData{}).first;
  }
  ++changes_;
  UserData& data = found->second;
  UserEntry& entry = data[key];
  entry.value = std::move(encoded);
  if (bump) {
    // Saturates: a wrapped revision would look older than every one a
    // client holds, and its changes would never be asked for again.
    const wire::Revision current = RevisionOf(data);
    const wire::Revision revision = current == std::numeric_limits<wire::Revision>::max() ? current : current + 1;
    entry.revision = revision;
    SetLocked(user, wire::KeyRevision, EncodeU32(revision), false);
  }
}

void AccountManager::Set(wire::UserId user, int32_t key, std::string encoded, bool bump) {
  if (user == 0) {
    base::LogErrorLimited("Invalid session id");
    return;
  }
  std::lock_guard lock(mutex_);
  SetLocked(user, key, std::move(encoded), bump);
}

void AccountManager::SetByte(wire::UserId user, int32_t key, uint8_t value, bool bump) {
  Set(user, key, EncodeU8(value), bump);
}

void AccountManager::SetShort(wire::UserId user, int32_t key, uint16_t value, bool bump) {
  Set(user, key, EncodeU16(value), bump);
}

void AccountManager::SetInt(wire::UserId user, int32_t key, uint32_t value, bool bump) {
  Set(user, key, EncodeU32(value), bump);
}

void AccountManager::SetString(wire::UserId user, int32_t key, std::string_view value, bool bump) {
  Set(user, key, EncodeString(value), bump);
}

wire::Revision AccountManager::Revision(wire::UserId user) const {
  std::lock_guard lock(mutex_);
  const auto found = users_.find(user);
  return found == users_.end() ? 0 : RevisionOf(found->second);
}

std::string AccountManager::Changes(wire::UserId user, wire::Revision since) const {
  std::lock_guard lock(mutex_);
  const auto found = users_.find(user);
  if (found == users_.end()) {
    return {};
  }
  const wire::Revision revision = RevisionOf(found->second);
  if (revision <= since) {
    return {};
  }
  std::string record = EncodeU32(user) + EncodeU32(revision);
  for (const auto& [key, entry] : found->second) {
    if (entry.revision > since) {
      record += EncodeU16(static_cast<uint32_t>(key) & 0xFFFF);
      record += entry.value;
    }
  }
  return record;
}

std::vector<wire::UserId> AccountManager::ListUsers() const {
  std::lock_guard lock(mutex_);
  std::vector<wire::UserId> ids;
  ids.reserve(users_.size());
  for (const auto& user : users_) {
    ids.push_back(user.first);
  }
  return ids;
}

std::vector<std::pair<wire::UserId, uint32_t>> AccountManager::ListRevisions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<wire::UserId, uint32_t>> list;
  list.reserve(users_.size());
  for (const auto& [id, data] : users_) list.emplace_back(id, RevisionOf(data));
  return list;
}

uint64_t AccountManager::ChangeCount() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void AccountManager::RemoveUser(wire::UserId user) {
  std::lock_guard lock(mutex_);
  if (const auto found = users_.find(user); found != users_.end()) EraseLocked(found);
}

void AccountManager::EraseLocked(std::map<wire::UserId, UserData>::iterator user) {
  const wire::UserId id = user->first;
  ++changes_;
  users_.erase(user);
  removals_.Cancel(id);
  if (const auto at = loggedOutAt_.find(id); at != loggedOutAt_.end()) {
    loggedOut_.erase(at->second);
    loggedOutAt_.erase(at);
  }
}

bool AccountManager::EvictOldestLoggedOut() {
  while (!loggedOut_.empty()) {
    const wire::UserId id = loggedOut_.begin()->second;
    loggedOut_.erase(loggedOut_.begin());
    loggedOutAt_.erase(id);
    const auto found = users_.find(id);
    // One that came back online waits no more; its next logout queues it again.
    if (found == users_.end() || IsOnline(found->second)) continue;
    EraseLocked(found);
    return true;
  }
  return false;
}

wire::UserId AccountManager::NewUserId() {
  std::lock_guard lock(mutex_);
  return NewUserIdLocked();
}

void AccountManager::ContinueIdsAfter(wire::UserId last) {
  std::lock_guard lock(mutex_);
  lastUserId_ = last;
}

wire::UserId AccountManager::NewUserIdLocked() {
  // The table holds fewer users than there are ids, so a free one is found.
  do {
    ++lastUserId_;
  } while (lastUserId_ == wire::NoUser || users_.contains(lastUserId_));
  return lastUserId_;
}

wire::UserId AccountManager::CreateUser(std::string_view publicKey) {
  std::lock_guard lock(mutex_);
  if (users_.size() >= maxUsers_ && !EvictOldestLoggedOut()) return 0;
  const wire::UserId user = NewUserIdLocked();
  SetLocked(user, wire::KeyName, EncodeString("???"), true);
  SetLocked(user, wire::KeyPublicKey, EncodeString(publicKey), false);
  SetLocked(user, wire::KeyRevision, EncodeU32(1), false);
  return user;
}

wire::UserId AccountManager::FindUser(std::string_view) const {
  // No index by key is kept: a returning client always registers anew.
  return 0;
}

void AccountManager::SetOnline(wire::UserId user) { SetByte(user, wire::KeyOnline, 1, true); }

void AccountManager::SetOffline(wire::UserId user) { SetByte(user, wire::KeyOnline, 0, true); }

bool AccountManager::AcceptsProfileValue(uint32_t key, std::string_view value) {
  switch (key) {
    case wire::KeyName:
      return !value.empty() && value.size() <= wire::MaxNameBytes;
    case wire::KeyTrip:
      return !value.empty() && value.size() <= wire::MaxTripSecretBytes;
    case wire::KeyText:
      return !value.empty() && value.size() <= wire::MaxTextBytes;
    default:
      return false;
  }
}

void AccountManager::SetName(wire::UserId user, std::string_view name) {
  if (AcceptsProfileValue(wire::KeyName, name)) {
    SetString(user, wire::KeyName, name, true);
  }
}

void AccountManager::SetTrip(wire::UserId user, std::string_view secret) {
  // Only the digest is kept, never the secret.
  if (AcceptsProfileValue(wire::KeyTrip, secret)) {
    SetString(user, wire::KeyTrip, crypto::DigestText(secret), true);
  }
}

void AccountManager::SetText(wire::UserId user, std::string_view text) {
  if (AcceptsProfileValue(wire::KeyText, text)) {
    SetString(user, wire::KeyText, text, true);
  }
}

void AccountManager::SetAddress(wire::UserId user, std::string_view address) {
  SetString(user, wire::KeyAddress, address, true);
}

void AccountManager::SetUdpPort(wire::UserId user, uint16_t port) { SetShort(user, wire::KeyUdpPort, port, true); }

void AccountManager::SetProfileField(wire::UserId user, uint32_t key, std::string_view value) {
  switch (key) {
    case wire::KeyName:
      SetName(user, value);
      break;
    case wire::KeyTrip:
      SetTrip(user, value);
      break;
    case wire::KeyText:
      SetText(user, value);
      break;
    default:
      break;
  }
}

std::string AccountManager::PublicKey(wire::UserId user) const {
  std::lock_guard lock(mutex_);
  const auto found = users_.find(user);
  if (found == users_.end()) {
    return {};
  }
  const auto entry = found->second.find(wire::KeyPublicKey);
  if (entry == found->second.end()) {
    return {};
  }
  std::string_view value = entry->second.value;
  return wire::TakeString(value, "public key");
}

void AccountManager::ScheduleRemoval(wire::UserId user) {
  std::lock_guard lock(mutex_);
  if (users_.contains(user) && loggedOutAt_.emplace(user, logouts_).second) {
    loggedOut_.emplace(logouts_++, user);
  }
  removals_.Schedule(user);
}

std::vector<AccountManager::UserSummary> AccountManager::Summaries(std::size_t most) const {
  std::lock_guard lock(mutex_);
  std::vector<UserSummary> list;
  list.reserve(std::min(most, users_.size()));
  for (const auto& [id, data] : users_) {
    if (list.size() >= most) break;
    UserSummary user;
    user.id = id;
    if (const auto name = data.find(wire::KeyName); name != data.end()) {
      std::string_view value = name->second.value;
      user.name = wire::TakeString(value, "name");
    }
    user.online = IsOnline(data);
    user.revision = RevisionOf(data);
    user.removalPending = !user.online && loggedOutAt_.contains(id);
    list.push_back(std::move(user));
  }
  return list;
}

std::string AccountManager::NameOf(wire::UserId user) const {
  std::lock_guard lock(mutex_);
  const auto found = users_.find(user);
  if (found == users_.end()) return {};
  const auto name = found->second.find(wire::KeyName);
  if (name == found->second.end()) return {};
  std::string_view value = name->second.value;
  return wire::TakeString(value, "name");
}

std::size_t AccountManager::UserCount() const {
  std::lock_guard lock(mutex_);
  return users_.size();
}

std::size_t AccountManager::PendingRemovals() const { return removals_.Pending(); }

bool AccountManager::IsOnline(const UserData& data) {
  const auto online = data.find(wire::KeyOnline);
  if (online == data.end()) return false;
  std::string_view flag = online->second.value;
  return wire::TakeU8(flag, "online flag") != 0;
}

void AccountManager::RemoveIfOffline(wire::UserId user) {
  // Check and removal in one locked section: a SetOnline lands either before
  // the check (the user stays) or after the removal (a bare user comes back).
  std::lock_guard lock(mutex_);
  const auto found = users_.find(user);
  if (found == users_.end()) {
    return;
  }
  if (IsOnline(found->second)) {
    if (const auto at = loggedOutAt_.find(user); at != loggedOutAt_.end()) {
      loggedOut_.erase(at->second);
      loggedOutAt_.erase(at);
    }
    return;
  }
  EraseLocked(found);
}

}  // namespace kavora::account
