// The server under a service manager: what it sends to the notify socket
// named by NOTIFY_SOCKET, and when.
#include <kavora/harness/ServerProcess.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

using namespace kavora::harness;

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The manager's end: a datagram socket at a path of its own.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::filesystem::remove(path);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    std::filesystem::remove(path_);
  }
  bool Bound() const { return bound_; }

  // The next message, or nothing within the timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Skips watchdog pings up to the next other message.
  std::optional<std::string> NextState(std::chrono::milliseconds timeout) {
    for (auto message = Next(timeout); message; message = Next(timeout)) {
      if (*message != "WATCHDOG=1") return message;
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotifyTest, ReadyWhenListeningReloadingAroundSighupStoppingAndWatchdogPings) {
  // Short, so that a socket path stays within its 108 bytes.
  const auto path = std::filesystem::temp_directory_path() / ("kvr-notify-" + std::to_string(getpid()));
  NotifySocket manager(path);
  ASSERT_TRUE(manager.Bound()) << path;
  const uint16_t port = ServerProcess::FreePort();

  // The child inherits these; 400 ms asks for a ping every 200 ms.
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  setenv("WATCHDOG_USEC", "400000", 1);
  ServerProcess server{KAVORA_SERVER_BINARY};
  server.Launch("{\"port\": " + std::to_string(port) + "}");
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");

  const auto ready = manager.NextState(60s);
  ASSERT_TRUE(ready.has_value()) << server.LogText();
  EXPECT_EQ(*ready, "READY=1\nSTATUS=Listening on port " + std::to_string(port) + " (TCP and UDP)");
  // Ready means both sockets take clients already.
  EXPECT_TRUE(ServerProcess::QueryStatus(port, 1s).has_value());

  int pings = 0;
  for (auto message = manager.Next(2s); message && pings < 3; message = manager.Next(2s)) {
    if (*message == "WATCHDOG=1") ++pings;
  }
  EXPECT_EQ(pings, 3);

  // A stopped loop sends nothing: what the manager's watchdog acts on.
  server.Signal(SIGSTOP);
  while (manager.Next(100ms)) {
  }
  EXPECT_FALSE(manager.Next(1s).has_value());
  server.Signal(SIGCONT);

  server.Signal(SIGHUP);
  const auto reloading = manager.NextState(10s);
  ASSERT_TRUE(reloading.has_value());
  EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
  EXPECT_TRUE(server.WaitForLog("INFO: Reload of config.json: nothing changed", 10s)) << server.LogText();
  const auto readyAgain = manager.NextState(10s);
  ASSERT_TRUE(readyAgain.has_value());
  EXPECT_EQ(readyAgain->rfind("READY=1", 0), 0u) << *readyAgain;

  server.Signal(SIGTERM);
  EXPECT_EQ(manager.NextState(10s), std::optional<std::string>("STOPPING=1"));
  EXPECT_EQ(server.WaitForExit(30s), 0);
}

}  // namespace
}  // namespace e2e
