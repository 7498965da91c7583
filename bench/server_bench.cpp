#include <kavora/base/Config.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Frame.h>
#include <kavora/transport/Limits.h>
#include <kavora/listener/Server.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kavora::base;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::listener;

namespace {

// Fan-out calls made per benchmark iteration.
constexpr int FanOutsPerIteration = 100;
// Bytes taken from a client socket per read.
constexpr std::size_t ReadChunkBytes = 65536;
// Time without a new frame after which the delivery count is looked into.
constexpr auto StallTimeout = std::chrono::milliseconds(200);

int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until one frame delimiter has arrived (the plain Welcome).
void ReadOneFrame(int fd) {
  char byte = 0;
  while (byte != static_cast<char>(kavora::wire::FrameDelimiter)) {
    if (::recv(fd, &byte, 1, 0) != 1) throw std::runtime_error("no welcome");
  }
}

// Counts frame delimiters arriving on the receivers' sockets; each one ends a
// delivered frame (stuffing keeps the byte out of enciphered payloads).
class DeliveryCounter {
 public:
  explicit DeliveryCounter(std::vector<int> fds) : fds_(std::move(fds)), thread_([this] { Run(); }) {}
  ~DeliveryCounter() {
    stop_ = true;
    thread_.join();
  }
  uint64_t Delivered() const { return delivered_.load(std::memory_order_acquire); }

 private:
  void Run() {
    std::vector<pollfd> entries;
    for (int fd : fds_) entries.push_back({fd, POLLIN, 0});
    std::vector<char> chunk(ReadChunkBytes);
    while (!stop_) {
      if (::poll(entries.data(), entries.size(), 10) <= 0) continue;
      for (auto& entry : entries) {
        if (!(entry.revents & POLLIN)) continue;
        const ssize_t n = ::recv(entry.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        delivered_.fetch_add(std::count(chunk.data(), chunk.data() + n, static_cast<char>(kavora::wire::FrameDelimiter)),
                             std::memory_order_release);
      }
    }
  }

  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> delivered_{0};
  std::thread thread_;
};

bool WriteQueuesEmpty(Server& server, const std::vector<std::weak_ptr<Session>>& sessions) {
  std::promise<bool> empty;
  boost::asio::post(server.IoContext(), [&] {
    bool all = true;
    for (const auto& entry : sessions) {
      if (auto session = entry.lock(); session && session->QueuedBytes() > 0) all = false;
    }
    empty.set_value(all);
  });
  return empty.get_future().get();
}

// A 12-byte command from one sender to `receivers` encrypted loopback sessions.
void BM_SendToOthersThrottled(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  Config config;
  config.port = 0;
  config.capacity = receivers + 1;
  Server server(config);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::weak_ptr<Session>> bound;
  // Each client's first command binds the user id in its body and turns
  // encryption on for everything sent to it afterwards.
  auto handler = std::make_shared<Server::Handler>([&](kavora::transport::ConnectionEvent event) {
    if (event.kind != kavora::transport::ConnectionEvent::Kind::Command) return;
    const Command& command = event.command;
    auto session = event.session.lock();
    if (!session) return;
    std::string_view body = command.Body();
    session->SetUserId(kavora::wire::TakeU32(body));
    session->EnableEncryption();
    {
      std::lock_guard lock(mutex);
      bound.push_back(session);
    }
    changed.notify_all();
  });
  std::thread loop([&] { server.Start(handler); });

  std::vector<int> fds;
  for (int i = 0; i <= receivers; ++i) {
    const int fd = ConnectLoopback(server.LocalPort());
    ReadOneFrame(fd);
    std::string payload(1, '\x40');
    payload += kavora::wire::EncodeU32(static_cast<uint32_t>(i + 1));
    SendAll(fd, kavora::wire::Escape(payload) + static_cast<char>(kavora::wire::FrameDelimiter));
    fds.push_back(fd);
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return bound.size() == fds.size(); });
  }
  // The first client (user 1) sends; the others receive.
  const std::weak_ptr<Session> sender = bound.front();
  const std::vector<std::weak_ptr<Session>> receiving(bound.begin() + 1, bound.end());
  DeliveryCounter counter(std::vector<int>(fds.begin() + 1, fds.end()));

  const Command command(kavora::wire::number::UserState, std::string(12, '\x21'));
  uint64_t expected = 0;
  uint64_t skipped = 0;
  uint64_t settled = 0;
  for (auto _ : state) {
    std::promise<void> queued;
    boost::asio::post(server.IoContext(), [&] {
      for (int i = 0; i < FanOutsPerIteration; ++i) {
        // The throttle's own test, to know how many frames must arrive.
        for (const auto& entry : receiving) {
          const auto session = entry.lock();
          if (session->SendRate() < kavora::transport::SendRateLimit) {
            ++expected;
          } else {
            ++skipped;
          }
        }
        server.SendToOthersThrottled(command, *sender.lock());
      }
      queued.set_value();
    });
    queued.get_future().wait();
    // A whole second may tick between the check above and the server's own,
    // so a receiver near its limit can be decided differently; a stall with
    // nothing left in any write queue settles the count instead of failing.
    auto lastProgress = std::chrono::steady_clock::now();
    uint64_t seen = counter.Delivered();
    while (seen < expected) {
      std::this_thread::yield();
      const uint64_t now = counter.Delivered();
      if (now != seen) {
        seen = now;
        lastProgress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastProgress > StallTimeout) {
        if (!WriteQueuesEmpty(server, receiving)) {
          state.SkipWithError("frames were not delivered");
          break;
        }
        ++settled;
        expected = seen;
      }
    }
  }

  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(counter.Delivered()), benchmark::Counter::kIsRate);
  state.counters["skipped_by_throttle"] = static_cast<double>(skipped);
  state.counters["settled_counts"] = static_cast<double>(settled);
  state.counters["receivers"] = receivers;

  server.Stop();
  loop.join();
  for (int fd : fds) ::close(fd);
}

BENCHMARK(BM_SendToOthersThrottled)->Arg(20)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
