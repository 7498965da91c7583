#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A blocking loopback TCP peer for tests that need to see the server's bytes
// exactly: raw frames out, unstuffed frame payloads in, every wait bounded.
class RawTcpClient {
 public:
  // Connects to 127.0.0.1:port, from `sourceAddress` (another loopback
  // address) when one is given. Throws std::runtime_error on failure.
  explicit RawTcpClient(uint16_t port, const std::string& sourceAddress = "");
  ~RawTcpClient();
  RawTcpClient(const RawTcpClient&) = delete;
  RawTcpClient& operator=(const RawTcpClient&) = delete;

  void SendBytes(std::string_view bytes);
  // Header byte and body, stuffed, with the delimiter.
  void SendFrame(uint8_t header, std::string_view body);

  // The next frame's payload after unstuffing (header byte first), or nullopt
  // when the connection ends or nothing complete arrives in time.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server ends the connection in time. Bytes that arrive
  // before the end are added to `received` when it is given.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5), std::string* received = nullptr);

  // Sends a reset instead of an orderly close.
  void Reset();
  void Close();

 private:
  // Appends what arrives within the timeout; false on end or error.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool ended_ = false;
  std::string pending_;
};
