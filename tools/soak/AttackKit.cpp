#include "AttackKit.h"

#include <kavora/client/Client.h>
#include <kavora/client/ProfileRecord.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Frame.h>

#include <algorithm>
#include <thread>

using namespace kavora::wire;

namespace rows {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;


// Connections of one attack, all on loopback; `from` is the local address.
std::unique_ptr<tcp::socket> Open(boost::asio::io_context& io, uint16_t port, const std::string& from,
                                  int receiveBuffer) {
  auto socket = std::make_unique<tcp::socket>(io);
  socket->open(tcp::v4());
  if (receiveBuffer > 0) socket->set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
  socket->bind({boost::asio::ip::make_address(from), 0});
  socket->connect({boost::asio::ip::make_address("127.0.0.1"), port});
  socket->non_blocking(true);
  return socket;
}

// Reads at most `most` bytes of what has arrived, without waiting. The bytes
// read, or nothing once the server closed the connection.
std::optional<std::size_t> Pump(tcp::socket& socket, std::size_t most) {
  static thread_local std::vector<char> sink(1 << 16);
  std::size_t total = 0;
  while (total < most) {
    boost::system::error_code error;
    const std::size_t n =
        socket.read_some(boost::asio::buffer(sink.data(), std::min(sink.size(), most - total)), error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) return total;
    if (error) return std::nullopt;
    total += n;
  }
  return total;
}

bool Write(tcp::socket& socket, std::string_view bytes) {
  // Non-blocking: a full send buffer waits a little, then gives up.
  for (int tries = 0; !bytes.empty() && tries < 200; ++tries) {
    boost::system::error_code error;
    const std::size_t n = socket.write_some(boost::asio::buffer(bytes.data(), bytes.size()), error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (error) return false;
    bytes.remove_prefix(n);
  }
  return bytes.empty();
}

// The server's first frame to a fresh connection from `from`: 1 Welcome, 0
// ServerFull or a close, -1 no answer or no connection.
int Probe(uint16_t port, const std::string& from) {
  try {
    boost::asio::io_context io;
    auto socket = Open(io, port, from);
    std::string first;
    for (auto until = Clock::now() + 5s; Clock::now() < until && first.size() < 2;) {
      char byte[2];
      boost::system::error_code error;
      const std::size_t n = socket->read_some(boost::asio::buffer(byte, 2 - first.size()), error);
      if (error == boost::asio::error::would_block) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (error) return 0;
      first.append(byte, n);
    }
    if (first.size() < 2) return -1;
    return first[0] == static_cast<char>(number::Welcome) ? 1 : 0;
  } catch (const std::exception&) {
    return -1;
  }
}

// A fresh client's whole login in milliseconds; nothing when it failed.
std::optional<long long> LoginMs(uint16_t port, const Key& key) {
  try {
    const auto start = Clock::now();
    kavora::client::Client c(key);
    c.Connect("127.0.0.1", port);
    kavora::client::LoginOptions options;
    options.timeout = 30s;
    c.LoginSequence(options);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    c.Close();
    return ms;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Register with the key and the stage request, unread and unenciphered: a
// complete login for a client that only wants to read the relays.
std::string RawLogin(const Key& key) {
  return kavora::wire::EncodeFrame(number::Register, key->PublicKeyDer(), nullptr) +
         kavora::wire::EncodeFrame(number::StageRequest, "", nullptr);
}

uint64_t Seconds(Clock::time_point from) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - from).count());
}

uint64_t Percentile(std::vector<long long> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return static_cast<uint64_t>(values[at]);
}

// One trip through the loop: the player's own change records asked for and
// waited for (at most 30 s), in milliseconds.
long long RoundTripMs(kavora::client::Client& probe, uint32_t me) {
  const auto sent = Clock::now();
  probe.UserChangesRequest(me, 0);
  for (auto deadline = sent + 30s; Clock::now() < deadline;) {
    auto r = probe.Receive(1000ms);
    if (r && r->header == number::UserChanges) break;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
}

void SetRoundTrips(SharedCounts& counts, const std::vector<long long>& trips) {
  counts.Set("round-trip-p50-ms", Percentile(trips, 0.5));
  counts.Set("round-trip-p99-ms", Percentile(trips, 0.99));
  counts.Set("round-trip-max-ms", Percentile(trips, 1.0));
}

}  // namespace rows
