#pragma once

#include <kavora/handler/Players.h>
#include <kavora/wire/Command.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavora::account {
class AccountManager;
}  // namespace kavora::account
namespace kavora::transport {
class Connections;
class Session;
}  // namespace kavora::transport

namespace kavora::handler {

// User data synchronisation: UserChangesRequest, ProfileUpdate and
// ProfileFieldUpdate. The user list a ProfileUpdate returns is encoded once
// per change of the store and shared by every connection that gets it. A
// connection gets its first list at once; after a list it waits at least
// MinUserListInterval, and as long as the list's bytes take at
// UserListBytesPerSecond, so that a two-byte request cannot draw a large
// list faster than that (the revisions broadcast meanwhile keep it in step).
// A ProfileUpdate sooner than that has its list sent when the wait is over.
class SyncCommands {
 public:
  static constexpr std::chrono::milliseconds MinUserListInterval{1000};
  static constexpr std::size_t UserListBytesPerSecond = 16 * 1024;

  // The wait after a list of `bytes` bytes.
  static std::chrono::milliseconds ListWait(std::size_t bytes);

  SyncCommands(transport::Connections& server, account::AccountManager& accounts, Players& players);

  // Each returns true when the command went through.
  bool UserChangesRequest(const wire::Command& command, transport::Session* session);
  bool ProfileUpdate(const wire::Command& command, transport::Session* session);
  bool ProfileFieldUpdate(const wire::Command& command, transport::Session* session);

  // Applies each field of a ProfileUpdate record in turn; a record that ends
  // inside a field applies the fields before it, then throws
  // wire::MalformedBody.
  static void ApplyProfile(account::AccountManager& accounts, wire::UserId user, std::string_view record);

 private:
  // The UserRevision payloads of every user, back to back.
  struct UserList {
    uint64_t changeCount = UINT64_MAX;
    std::string payloads;
    std::vector<uint32_t> sizes;
  };
  const UserList& CurrentList();
  void SendUserList(transport::Session& session, Player& player);
  // Sends the owed lists whose interval is over; waits for the others.
  void PayOwedLists();
  void ArmOwedTimer(std::chrono::steady_clock::time_point at);

  transport::Connections& server_;
  account::AccountManager& accounts_;
  Players& players_;
  UserList list_;
  // At most one entry per connection (Player::userListOwed).
  std::vector<std::weak_ptr<transport::Session>> owed_;
  boost::asio::steady_timer owedTimer_;
  bool owedTimerArmed_ = false;
  std::chrono::steady_clock::time_point owedDue_;
};

}  // namespace kavora::handler
