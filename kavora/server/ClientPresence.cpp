/*
 * Tests whether a named POSIX shared-memory object exists and can watch for its end on a thread of
 * its own. Watch() starts the thread, its loop sleeps and calls IsPresent() in turn, and the first
 * failed test leads to the callback. Destruction stops the loop through the stop token.
 */
#include <kavora/server/ClientPresence.h>

#include <kavora/base/Logger.h>

#include <condition_variable>
#include <exception>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kavora::server {

ClientPresence::ClientPresence(std::string name) : name_(std::move(name)) {}

// Must not run on the watch thread, for example from onGone, since a thread cannot join itself.
ClientPresence::~ClientPresence() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

bool ClientPresence::IsPresent() const {
  const int fd = shm_open(name_.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A second call stops and joins the earlier watch when the new thread is assigned.
void ClientPresence::Watch(std::function<void()> onGone, std::chrono::milliseconds interval) {
  watcher_ = std::jthread([this, onGone = std::move(onGone), interval](std::stop_token stop) {
    WatchLoop(stop, onGone, interval);
  });
}

void ClientPresence::WatchLoop(std::stop_token stop, std::function<void()> onGone,
                               std::chrono::milliseconds interval) const {
  // Guards no data; the condition variable needs a lock to wait on.
  std::mutex mutex;
  std::condition_variable_any wake;
  try {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      // Wakes early only when the owner asks the watch to end.
      wake.wait_for(lock, stop, interval, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      if (!IsPresent()) break;
    }
  } catch (const std::exception&) {
    // A failing test counts as the object being gone.
  }
  // A stop that arrived during the last test still suppresses the callback.
  if (stop.stop_requested()) return;
  try {
    onGone();
  } catch (const std::exception& error) {
    // An exception leaving the thread's function would end the process.
    base::LogError(error.what());
  }
}

}  // namespace kavora::server
