#pragma once

#include "RowAttacks.h"

#include <kavora/client/Client.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the attacks share: raw loopback sockets, probes of the server, and
// thread-safe counts.
namespace rows {

// Connections of one attack, all on loopback; `from` is the local address.
std::unique_ptr<boost::asio::ip::tcp::socket> Open(boost::asio::io_context& io, uint16_t port,
                                                   const std::string& from, int receiveBuffer = 0);
// Reads at most `most` bytes of what has arrived, without waiting. The bytes
// read, or nothing once the server closed the connection.
std::optional<std::size_t> Pump(boost::asio::ip::tcp::socket& socket, std::size_t most = std::size_t{1} << 22);
// Non-blocking: a full send buffer waits a little, then gives up.
bool Write(boost::asio::ip::tcp::socket& socket, std::string_view bytes);
// The server's first frame to a fresh connection from `from`: 1 Welcome, 0
// ServerFull or a close, -1 no answer or no connection.
int Probe(uint16_t port, const std::string& from);
// A fresh client's whole login in milliseconds; nothing when it failed.
std::optional<long long> LoginMs(uint16_t port, const Key& key);
// Register with the key and the stage request, unread and unenciphered.
std::string RawLogin(const Key& key);
uint64_t Seconds(Clock::time_point from);
uint64_t Percentile(std::vector<long long> values, double p);
// One trip through the loop, in milliseconds.
long long RoundTripMs(kavora::client::Client& probe, uint32_t me);

// Thread-safe counts for attacks that run several threads.
class SharedCounts {
 public:
  void Add(const std::string& name, uint64_t n = 1) {
    std::lock_guard lock(mutex_);
    counts_[name] += n;
  }
  void Set(const std::string& name, uint64_t n) {
    std::lock_guard lock(mutex_);
    counts_[name] = n;
  }
  Counts Take() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  Counts counts_;
};

void SetRoundTrips(SharedCounts& counts, const std::vector<long long>& trips);

}  // namespace rows
