#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavora::harness {

// The real kavora-server for end-to-end tests and the soak tool: run here as a
// child process in a temporary working directory of its own with a
// config.json that the caller writes, or one already running (Attach).
class ServerProcess {
 public:
  // Makes the working directory; starts nothing.
  explicit ServerProcess(std::string binary);
  // A server started elsewhere: never killed or stopped from here; its log is
  // read only when a log file is given.
  static ServerProcess Attach(uint16_t port, pid_t pid, std::string logFile);
  // Kills a server started here if it still runs and removes the working
  // directory unless it is to be kept.
  ~ServerProcess();
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ServerProcess& operator=(ServerProcess&&) = delete;

  // Picks a free port, writes config.json from `configFor(port)` and starts
  // the server; waits until it answers the UDP status query. Picks another
  // port if the chosen one was taken meanwhile. Throws on failure.
  void Start(const std::function<std::string(uint16_t port)>& configFor);
  // Starts with exactly this config.json and these arguments, and does not
  // wait for anything.
  void Launch(const std::string& configJson, const std::vector<std::string>& arguments = {});
  // Writes config.json anew, leaving the server alone.
  void WriteConfig(const std::string& configJson) const;
  void Signal(int signal) const;

  // True once the server answers the status query on `port`.
  bool WaitUntilAnswering(uint16_t port, std::chrono::milliseconds timeout);
  // The exit code, or nullopt if it still runs after the timeout (or died by a signal: -signal).
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running();
  void Kill();
  // Terminates a server started here, kills it if it has not ended after a
  // grace period, and returns its exit status as waitpid reports it.
  int Stop();

  // The server's log file (the one file under log/), empty if none yet.
  std::string LogText() const;
  // Bytes in the log file so far (0 when unknown).
  uint64_t LogBytes() const;
  // Waits until the log holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // Its lines, in order.
  std::vector<std::string> LogLines() const;
  // What the server wrote to standard output and standard error.
  std::string ConsoleText() const;
  // VmRSS in KiB, 0 when the process is gone.
  long RssKiB() const;
  // Sockets the process holds open (listeners and connections alike).
  int SocketCount() const;

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::filesystem::path& Directory() const { return dir_; }
  // Leaves the working directory in place for a look afterwards.
  void KeepDirectory() { keep_ = true; }

  // A port on which both a TCP listener and a UDP socket can be bound now.
  static uint16_t FreePort();
  // The status line for a one-byte 0xE0 query, or nullopt on timeout.
  static std::optional<std::string> QueryStatus(uint16_t port, std::chrono::milliseconds timeout,
                                                uint8_t firstByte = 0xE0);

 private:
  ServerProcess() = default;

  std::string binary_;
  std::filesystem::path dir_;
  std::filesystem::path logFile_;  // set for an attached server only
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool owned_ = false;
  bool keep_ = false;
  std::optional<int> exitCode_;
};

}  // namespace kavora::harness
