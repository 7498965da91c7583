#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace e2e {

// The real kavora-server, run as a child process in a temporary working
// directory of its own with a config.json that the test writes.
class ServerProcess {
 public:
  // Makes the working directory; starts nothing.
  ServerProcess();
  // Kills the server if it still runs and removes the working directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Picks a free port, writes config.json from `configFor(port)` and starts
  // the server; waits until it answers the UDP status query. Picks another
  // port if the chosen one was taken meanwhile. Throws on failure.
  void Start(const std::function<std::string(uint16_t port)>& configFor);
  // Starts with exactly this config.json and does not wait for anything.
  void Launch(const std::string& configJson);

  // True once the server answers the status query on `port`.
  bool WaitUntilAnswering(uint16_t port, std::chrono::milliseconds timeout);
  // The exit code, or nullopt if it still runs after the timeout (or died by a signal: -signal).
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running();
  void Kill();

  // The server's log file (the one file under log/), empty if none yet.
  std::string LogText() const;
  // Waits until the log holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // What the server wrote to standard output and standard error.
  std::string ConsoleText() const;

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::filesystem::path& Directory() const { return dir_; }

  // A port on which both a TCP listener and a UDP socket can be bound now.
  static uint16_t FreePort();
  // The status line for a one-byte 0xE0 query, or nullopt on timeout.
  static std::optional<std::string> QueryStatus(uint16_t port, std::chrono::milliseconds timeout,
                                                uint8_t firstByte = 0xE0);

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::optional<int> exitCode_;
};

}  // namespace e2e
