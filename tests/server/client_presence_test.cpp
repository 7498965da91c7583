/*
 * Checks ClientPresence against a POSIX shared memory object that the tests create and unlink
 * themselves, so presence comes down to whether that name exists. One test asks directly; the
 * others start a watch whose callback bumps an atomic counter and then read that counter. The
 * counter is declared before the ClientPresence, so it outlives the callback that holds a
 * reference to it.
 */
#include <kavora/server/ClientPresence.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace kavora::server;

namespace {

using namespace std::chrono_literals;

// An object of a name private to this process, so that no real server or
// other test sees it.
class SharedObject {
 public:
  SharedObject() : name_("/KVR_TEST_PRESENCE_" + std::to_string(getpid())) {}
  // A second unlink after a test's own Remove just fails, and the result is ignored.
  ~SharedObject() { Remove(); }
  const std::string& Name() const { return name_; }
  void Create() {
    const int fd = shm_open(name_.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // The name lasts until shm_unlink, so the descriptor need not stay open.
    close(fd);
  }
  void Remove() { shm_unlink(name_.c_str()); }

 private:
  std::string name_;
};

bool WaitUntil(const std::atomic<int>& value, int wanted, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (value.load() != wanted) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ClientPresence, TestsTheNamedObject) {
  SharedObject object;
  ClientPresence presence(object.Name());
  EXPECT_FALSE(presence.IsPresent());
  object.Create();
  EXPECT_TRUE(presence.IsPresent());
  object.Remove();
  EXPECT_FALSE(presence.IsPresent());
}

TEST(ClientPresence, WatchReportsOnceWhenTheObjectIsGone) {
  SharedObject object;
  object.Create();
  std::atomic<int> gone{0};
  ClientPresence presence(object.Name());
  presence.Watch([&] { ++gone; }, 20ms);

  // Several 20 ms intervals pass here, so a report made while the object still exists would be
  // counted.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(gone.load(), 0);
  object.Remove();
  EXPECT_TRUE(WaitUntil(gone, 1, 2s));
  // Five more intervals: a repeated report would make the count 2.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gone.load(), 1);
}

TEST(ClientPresence, EndingTheWatchEarlyReportsNothing) {
  SharedObject object;
  object.Create();
  std::atomic<int> gone{0};
  const auto start = std::chrono::steady_clock::now();
  {
    ClientPresence presence(object.Name());
    presence.Watch([&] { ++gone; }, 10s);
  }
  // The owner does not wait out the interval.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  object.Remove();
  EXPECT_EQ(gone.load(), 0);
}

}  // namespace
