#include <kavora/harness/ServerProcess.h>
#include "support/ServerFixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::client;
using namespace kavora::harness;

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* ClientObject = "/KVR_SERVER_WITH_CLIENT";

// What a client program on the same machine creates; removed again on every path.
class ClientPresence {
 public:
  // Without O_EXCL an object left by an aborted run is simply taken over. Closing the descriptor
  // keeps the object, which lasts until it is unlinked.
  ClientPresence() {
    int fd = shm_open(ClientObject, O_CREAT | O_RDWR, 0600);
    if (fd < 0) {
      throw std::runtime_error("shm_open failed");
    }
    close(fd);
  }
  ~ClientPresence() { Remove(); }
  void Remove() {
    // The flag makes the destructor's call do nothing after a test has removed the object itself.
    if (present_) {
      shm_unlink(ClientObject);
      present_ = false;
    }
  }

 private:
  bool present_ = true;
};

TEST(LifecycleTest, APortInUseEndsTheServerWithCodeOne) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::tcp::v4(), 0});
  holder.listen();
  const uint16_t port = holder.local_endpoint().port();

  ServerProcess server(KAVORA_SERVER_BINARY);
  server.Launch(TestConfig(port));
  // A failed start is a failure: the service manager restarts on it.
  EXPECT_EQ(server.WaitForExit(60s), 1);

  const std::string log = server.LogText();
  const auto bind = log.find("ERROR: bind: Address already in use (game TCP socket 0.0.0.0:" + std::to_string(port) + ")");
  const auto stop = log.find("INFO: Stop Server");
  ASSERT_NE(bind, std::string::npos) << log;
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_LT(bind, stop);
  EXPECT_EQ(log.find("Stand-alone Mode"), std::string::npos) << "the mode is decided after the sockets";
}

// Under the service manager stdout is the journal: each console line carries
// the priority the journal reads and no time of its own, while the log file
// keeps its time stamps.
TEST(Lifecycle, ConsoleLinesCarryJournalPrioritiesWhenStdoutIsTheJournal) {
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "stdout is the journal" : "JOURNAL_STREAM names another file");
    ServerProcess server(KAVORA_SERVER_BINARY);
    const auto console = server.Directory() / "console.txt";
    std::ofstream(console).close();
    struct stat status {};
    ASSERT_EQ(stat((journal ? console : server.Directory()).c_str(), &status), 0);
    ASSERT_EQ(setenv("JOURNAL_STREAM", (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)).c_str(), 1), 0);
    server.Start([](uint16_t port) {
      std::string config = TestConfig(port);
      return config.insert(config.rfind('}'), ",\n  \"capcity\": 40\n");
    });
    unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(server.Stop(), 0);

    const std::string error = "ERROR: config.json: Unknown setting \"capcity\"";
    const std::string text = server.ConsoleText();
    if (journal) {
      for (const std::string& line : {std::string("<6>INFO: Kavora Server "), "\n<3>" + error, std::string("\n<6>INFO: Stop Server\n")}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
      }
    } else {
      EXPECT_NE(text.find(">  " + error), std::string::npos) << text;
      EXPECT_EQ(text.find("<6>"), std::string::npos) << text;
    }
    // The file's lines are the same either way: a time, ">  ", the prefix.
    for (const auto& line : server.LogLines()) {
      EXPECT_TRUE(line.size() > 22 && line[4] == '-' && line[10] == 'T' && line.substr(19, 3) == ">  ") << line;
    }
    EXPECT_NE(server.LogText().find(">  " + error), std::string::npos) << server.LogText();
  }
}

// Counts the opens of the object, each a test of its presence, as inotify
// reports them for its file under /dev/shm. Every server start tests it too,
// so the count is this test's server's alone while no other starts: ctest
// runs these tests one at a time.
class ObjectOpens {
 public:
  ObjectOpens() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, (std::string("/dev/shm") + ClientObject).c_str(), IN_OPEN) < 0) {
      throw std::runtime_error("cannot watch the object's opens");
    }
  }
  ~ObjectOpens() { close(fd_); }
  ObjectOpens(const ObjectOpens&) = delete;
  ObjectOpens& operator=(const ObjectOpens&) = delete;

  // True once `count` opens have been seen in all.
  bool WaitFor(int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen_ < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++seen_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
  int seen_ = 0;
};

TEST(LifecycleTest, WithAClientTheServerStopsWhenTheObjectGoes) {
  ClientPresence presence;
  ServerProcess server(KAVORA_SERVER_BINARY);
  server.Start(TestConfig);
  // Past a test of its watch, the object still there, the server goes on to
  // the next one.
  ObjectOpens opens;
  ASSERT_TRUE(opens.WaitFor(2, 30s)) << "the server's watch did not test the object twice";
  ASSERT_TRUE(server.Running());
  EXPECT_EQ(server.LogText().find("Stand-alone Mode"), std::string::npos);

  presence.Remove();
  EXPECT_EQ(server.WaitForExit(20s), 0);
  const std::string log = server.LogText();
  EXPECT_NE(log.find("INFO: stop server"), std::string::npos) << log;
  EXPECT_EQ(log.find("Stop Server"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
