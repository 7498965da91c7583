#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kavora::server {

// The named shared-memory object by which a client program on the same
// machine announces itself; the server only tests that it exists.
class ClientPresence {
 public:
  static constexpr const char* DefaultName = "/KVR_SERVER_WITH_CLIENT";
  static constexpr std::chrono::milliseconds DefaultInterval{4000};

  explicit ClientPresence(std::string name = DefaultName);
  // Ends and joins a running watch without calling its callback.
  ~ClientPresence();
  ClientPresence(const ClientPresence&) = delete;
  ClientPresence& operator=(const ClientPresence&) = delete;

  // Opens the object read-only and closes it at once; any failure means absent.
  bool IsPresent() const;

  // Starts a thread that sleeps `interval`, tests, and calls `onGone` once
  // when the object is gone (or the test itself fails), then ends.
  void Watch(std::function<void()> onGone, std::chrono::milliseconds interval = DefaultInterval);

 private:
  void WatchLoop(std::stop_token stop, std::function<void()> onGone, std::chrono::milliseconds interval) const;

  std::string name_;
  std::jthread watcher_;
};

}  // namespace kavora::server
