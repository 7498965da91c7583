#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The kavora-server under test: either started here, in a fresh working
// directory with its own config.json, or one already running (by port and pid).
class ServerProcess {
 public:
  struct Settings {
    int capacity = 200;
    int receiveLimit1 = 50000000;
    int receiveLimit2 = 100000000;
    // More members for config.json, each with its leading comma.
    std::string extraConfig;
  };

  // Starts the binary on a free loopback port and waits until it accepts.
  static ServerProcess Start(const std::string& binary, const Settings& settings);
  // An existing server; its log is not read unless a log file is given.
  static ServerProcess Attach(uint16_t port, pid_t pid, std::string logFile);

  ServerProcess(ServerProcess&& other) noexcept;
  ~ServerProcess();

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // VmRSS in KiB, 0 when the process is gone.
  long RssKiB() const;
  bool IsAlive() const;
  // Terminates a server started here and waits for it; its exit status.
  int Stop();

  // The server's log so far (empty when unknown).
  std::vector<std::string> LogLines() const;
  // Standard error of a server started here: sanitizer reports land there.
  std::string ErrorOutput() const;

 private:
  ServerProcess() = default;

  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool owned_ = false;
  bool reaped_ = false;
  std::string workDir_;
  std::string logFile_;
};
