#include "NetworkAttacks.h"

#include "DefenceAttacks.h"
#include "RowAttacks.h"
#include "RssSampler.h"
#include "Scenarios.h"
#include "SteadyClients.h"

#include <kavora/client/Client.h>
#include <kavora/harness/ServerProcess.h>
#include <kavora/wire/CommandNumber.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

using namespace kavora::wire;
using namespace kavora::client;
using namespace kavora::harness;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;
using Counts = std::map<std::string, uint64_t>;

// The server's descriptor limit in the "descriptors" attack, far below what
// the attacker holds.
constexpr rlim_t LowDescriptorLimit = 256;

struct Attack {
  // Members for config.json after the port, each with its leading comma.
  std::string config = ", \"capacity\": 200";
  rlim_t descriptorLimit = 0;  // 0: inherited
  std::function<Counts(const ServerProcess& server, Clock::time_point until,
                       const std::shared_ptr<const kavora::client::RsaKeyPair>&)>
      run;
};

// The alphabet has exactly 64 characters, so the remainder reaches each of them and never the
// terminating zero. None of them needs escaping in JSON, which lets HalfClosed paste the text
// straight into a string literal.
std::string RandomText(std::mt19937& rng, std::size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, '\0');
  for (auto& ch : s) ch = alphabet[rng() % 64];
  return s;
}

// A connection that never reads, with a small window so that writes to it
// stall soon; from another loopback address when one is given.
std::unique_ptr<tcp::socket> NonReader(boost::asio::io_context& io, uint16_t port, const std::string& from = "") {
  auto socket = std::make_unique<tcp::socket>(io);
  socket->open(tcp::v4());
  // Set before connecting, because TCP settles the window scale in the handshake from the buffer
  // size.
  socket->set_option(boost::asio::socket_base::receive_buffer_size(4096));
  // Port 0 lets the system choose the source port. The bind has to come before connect, which
  // would otherwise pick the source address itself.
  if (!from.empty()) socket->bind({boost::asio::ip::make_address(from), 0});
  socket->connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// A fresh client that gets through the whole login: the server still serves.
bool Serves(uint16_t port, const std::shared_ptr<const kavora::client::RsaKeyPair>& key) {
  try {
    kavora::client::Client c(key);
    c.Connect("127.0.0.1", port);
    kavora::client::LoginOptions options;
    options.timeout = 10s;
    c.LoginSequence(options);
    c.Close();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe: %s\n", e.what());
    return false;
  }
}

// Rounds of non-readers that get public floods queued and then half-close,
// all kept open by the attacker until the end.
Counts HalfClosed(const ServerProcess& server, Clock::time_point until,
                  const std::shared_ptr<const kavora::client::RsaKeyPair>& key) {
  const uint16_t port = server.Port();
  Counts counts;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  kavora::client::Client flooder(key);
  flooder.Connect("127.0.0.1", port);
  flooder.LoginSequence();
  std::mt19937 rng(5);
  const std::string pad = RandomText(rng, 256 * 1024);
  while (Clock::now() < until && held.size() < 150) {
    std::vector<std::unique_ptr<tcp::socket>> round;
    for (int i = 0; i < 10; ++i) {
      try {
        round.push_back(NonReader(io, port));
      } catch (const std::exception&) {
        ++counts["connect-failures"];
      }
    }
    std::this_thread::sleep_for(100ms);
    const auto roundStart = Clock::now();
    for (int k = 0; k < 16; ++k) {
      flooder.JsonMessage("{\"soak\":\"flood\",\"pad\":\"" + pad + "\"}");
      ++counts["flood-messages"];
      flooder.Drain(20ms);
    }
    std::fprintf(stderr, "round of %zu: flood took %.1f s\n", round.size(),
                 std::chrono::duration<double>(Clock::now() - roundStart).count());
    for (auto& s : round) {
      boost::system::error_code ignored;
      s->shutdown(tcp::socket::shutdown_send, ignored);
      ++counts["half-closed"];
      held.push_back(std::move(s));
    }
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(1s);
  counts["server-sockets-while-held"] = static_cast<uint64_t>(server.SocketCount());
  return counts;
}

// The victim must get each message once and stay connected.
Counts RepeatedIds(const ServerProcess& server, Clock::time_point until,
                   const std::shared_ptr<const kavora::client::RsaKeyPair>& key) {
  const uint16_t port = server.Port();
  Counts counts;
  kavora::client::Client victim(key), attacker(key);
  victim.Connect("127.0.0.1", port);
  const uint32_t id = victim.LoginSequence();
  attacker.Connect("127.0.0.1", port);
  attacker.LoginSequence();
  std::string list;
  for (int i = 0; i < 40000; ++i) {
    if (i) list += ',';
    list += std::to_string(id);
  }
  const std::string message = "{\"private\":[" + list + "]}";
  std::atomic<bool> done{false};
  std::thread reader([&] {
    try {
      // State records of the others keep coming: the clock ends the reading.
      std::optional<Clock::time_point> stopAt;
      while (!stopAt || Clock::now() < *stopAt) {
        if (done && !stopAt) stopAt = Clock::now() + 2s;
        auto r = victim.Receive(20ms);
        if (r && r->header == kavora::wire::number::JsonRelay) ++counts["victim-copies"];
      }
    } catch (const std::exception& e) {
      ++counts["victim-disconnected"];
      std::fprintf(stderr, "victim: %s\n", e.what());
    }
  });
  while (Clock::now() < until) {
    attacker.JsonMessage(message);
    ++counts["attack-messages"];
    attacker.Drain(0ms);
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  reader.join();
  return counts;
}

// Connections from one address that never log in, replaced whenever the
// server closes one; meanwhile fresh clients from another address try to
// get in.
Counts Squatters(const ServerProcess& server, Clock::time_point until,
                 const std::shared_ptr<const kavora::client::RsaKeyPair>& key) {
  const uint16_t port = server.Port();
  Counts counts;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> squatters;
  auto lastTrickle = Clock::now();
  auto nextProbe = Clock::now() + 1s;
  while (Clock::now() < until) {
    // Replace the closed ones: a readable socket of a squatter that reads nothing means its end.
    std::erase_if(squatters, [&](const std::unique_ptr<tcp::socket>& s) {
      if (s->available() == 0) {
        boost::system::error_code error;
        s->non_blocking(true);
        char byte;
        const std::size_t n = s->read_some(boost::asio::buffer(&byte, 1), error);
        s->non_blocking(false);
        if (error == boost::asio::error::would_block || (!error && n > 0)) return false;
        ++counts["squatters-closed-by-server"];
        return true;
      }
      std::vector<char> sink(s->available());
      boost::system::error_code error;
      s->read_some(boost::asio::buffer(sink), error);
      return false;
    });
    while (squatters.size() < 20) {
      try {
        squatters.push_back(NonReader(io, port, "127.0.0.2"));
        ++counts["squatter-connects"];
      } catch (const std::exception&) {
        ++counts["squatter-connect-failures"];
        break;
      }
    }
    if (Clock::now() - lastTrickle > 5s) {
      for (auto& s : squatters) {
        boost::system::error_code ignored;
        boost::asio::write(*s, boost::asio::buffer("A", 1), ignored);
      }
      lastTrickle = Clock::now();
    }
    if (Clock::now() >= nextProbe) {
      try {
        kavora::client::Client c(key);
        c.Connect("127.0.0.1", port);
        const auto r = c.ExpectOneOf({kavora::wire::number::Welcome, kavora::wire::number::ServerFull});
        ++counts[r.header == kavora::wire::number::Welcome ? "probes-admitted" : "probes-refused"];
        c.Close();
      } catch (const std::exception& e) {
        ++counts["probe-errors"];
      }
      nextProbe = Clock::now() + 2s;
    }
    std::this_thread::sleep_for(100ms);
  }
  return counts;
}

// Connections held open from two addresses until the server runs out of
// descriptors; then let go.
Counts Descriptors(const ServerProcess& server, Clock::time_point until,
                   const std::shared_ptr<const kavora::client::RsaKeyPair>& key) {
  const uint16_t port = server.Port();
  Counts counts;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  const auto release = until - (until - Clock::now()) / 3;
  for (int i = 0; i < 400 && Clock::now() < release; ++i) {
    try {
      held.push_back(NonReader(io, port, i % 2 ? "127.0.0.3" : "127.0.0.4"));
      ++counts["held"];
    } catch (const std::exception&) {
      ++counts["connect-failures"];
    }
  }
  std::this_thread::sleep_until(release);
  counts["server-sockets-while-held"] = static_cast<uint64_t>(server.SocketCount());
  counts["still-served-while-held"] = Serves(port, key);
  held.clear();
  std::this_thread::sleep_until(until);
  for (const auto& line : server.LogLines()) counts["server-accept-pauses"] += line.find("accepting again") != std::string::npos;
  return counts;
}

std::optional<Attack> Find(const std::string& name) {
  Attack a;
  if (name == "half-closed") {
    a.run = HalfClosed;
  } else if (name == "repeated-ids") {
    a.run = RepeatedIds;
  } else if (name == "squatters") {
    a.config = ", \"capacity\": 20, \"max_connections_per_address\": 8";
    a.run = Squatters;
  } else if (name == "budget") {
    a.run = [](const ServerProcess& server, Clock::time_point until,
               const std::shared_ptr<const kavora::client::RsaKeyPair>& key) {
      Scenarios scenarios(server.Port(), key);
      return scenarios.Flood(until, 50, 2, 300, 8000);
    };
  } else if (name == "descriptors") {
    a.config = ", \"capacity\": 1000";
    a.descriptorLimit = LowDescriptorLimit;
    a.run = Descriptors;
  } else if (name == "fake-login") {
    a.config = rows::ExampleSettings;
    a.run = rows::FakeLogins;
  } else if (name == "one-host") {
    a.config = rows::ExampleSettings;
    a.run = rows::OneHost;
  } else if (name == "compressed") {
    a.config = rows::ExampleSettings;
    a.run = rows::Compressed;
  } else if (name == "user-table") {
    a.config = rows::ExampleSettings;
    a.run = rows::UserTable;
  } else if (name == "distinct-ids") {
    a.run = rows::DistinctIds;
  } else if (name == "noisy") {
    a.config = rows::ExampleSettings;
    a.run = rows::Noisy;
  } else if (name == "log-flood") {
    a.config = rows::ExampleSettings;
    a.run = rows::LogFlood;
  } else if (name == "big-json") {
    a.run = rows::BigJson;
  } else if (name == "list-egress") {
    a.config = ", \"capacity\": 200, \"max_connections_per_address\": 0";
    a.run = rows::ListEgress;
  } else if (name == "status-flood") {
    a.run = rows::StatusFlood;
  } else if (name == "full-retry") {
    // The four well-behaved clients and one holder fill it.
    a.config = ", \"capacity\": 5";
    a.run = rows::FullRetry;
  } else if (name == "small-key") {
    a.run = rows::SmallKey;
  } else if (name == "names") {
    rows::DefenceAdminPort() = ServerProcess::FreePort();
    a.config = ", \"capacity\": 200, \"admin_port\": " + std::to_string(rows::DefenceAdminPort());
    a.run = rows::Names;
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace

int RunNetworkAttack(const std::string& name, const std::string& serverBinary, double seconds, int steady) {
  const std::optional<Attack> attack = Find(name);
  if (!attack) {
    std::fprintf(stderr, "kavora-soak: no attack \"%s\"\n", name.c_str());
    return 2;
  }
  if (serverBinary.empty()) {
    std::fprintf(stderr, "kavora-soak: --attack needs --server\n");
    return 2;
  }
  // The server inherits the limit; this process takes its own back.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  if (attack->descriptorLimit != 0) {
    rlimit low = saved;
    low.rlim_cur = std::min(attack->descriptorLimit, saved.rlim_max);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  std::optional<ServerProcess> server;
  try {
    server.emplace(serverBinary);
    if (std::getenv("KAVORA_SOAK_KEEP") != nullptr) {
      server->KeepDirectory();
      std::fprintf(stderr, "kavora-soak: server directory %s kept\n", server->Directory().c_str());
    }
    server->Start([&](uint16_t port) {
      // The first of two equal keys counts: an attack's own limits go first.
      const bool ownLimits = attack->config.find("receive_limit_1") != std::string::npos;
      return "{\"port\": " + std::to_string(port) +
             (ownLimits ? "" : ", \"receive_limit_1\": 50000000, \"receive_limit_2\": 100000000") +
             ", \"server_name\": \"soak\"" + attack->config + "}\n";
    });
  } catch (const std::exception& e) {
    setrlimit(RLIMIT_NOFILE, &saved);
    std::fprintf(stderr, "kavora-soak: %s\n", e.what());
    return 1;
  }
  setrlimit(RLIMIT_NOFILE, &saved);

  auto key = kavora::client::RsaKeyPair::Generate(2048);
  RssSampler rss([&] { return server->RssKiB(); }, 250ms);
  SteadyClients clients(server->Port(), steady, key, 20ms);
  bool ok = true;
  try {
    clients.Start();
    std::this_thread::sleep_for(1s);
    rss.SampleNow();
    const uint64_t logBefore = server->LogBytes();
    const auto start = Clock::now();
    rss.SetPhase(name);
    const Counts counts =
        attack->run(*server, start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), key);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t logAfter = server->LogBytes();
    rss.SetPhase("after");
    const SteadyClients::Report report = clients.Stop(15s);
    std::this_thread::sleep_for(1s);
    rss.SampleNow();
    const bool alive = server->Running();
    const int sockets = alive ? server->SocketCount() : -1;
    const bool serves = alive && Serves(server->Port(), key);

    const auto during = rss.Of(name);
    const auto after = rss.Of("after");
    std::printf("attack %s, %.1f s\n", name.c_str(), elapsed);
    std::printf("  RSS KiB start/peak/end: %ld / %ld / %ld\n", during.start, std::max(during.peak, after.peak),
                after.end);
    std::printf("  log: %.0f bytes/s\n", static_cast<double>(logAfter - logBefore) / elapsed);
    std::printf("  counts:");
    for (const auto& [k, v] : counts) std::printf(" %s=%llu", k.c_str(), static_cast<unsigned long long>(v));
    std::printf("\n  well-behaved: sent %llu, received %llu, out of order %llu, failed %llu\n",
                static_cast<unsigned long long>(report.sent), static_cast<unsigned long long>(report.received),
                static_cast<unsigned long long>(report.outOfOrder), static_cast<unsigned long long>(report.errors));
    std::printf("  server alive: %s; sockets held at the end: %d; a fresh client served: %s\n", alive ? "yes" : "NO",
                sockets, serves ? "yes" : "NO");
    if (report.sent == 0 || report.received != report.sent || report.outOfOrder || report.errors) {
      std::printf("FAIL: the well-behaved clients lost traffic\n");
      ok = false;
    }
    if (!alive || !serves) ok = false;
  } catch (const std::exception& e) {
    std::printf("FAIL: %s\n", e.what());
    ok = false;
  }
  server->Stop();
  std::printf("%s\n", ok ? "attack: PASS" : "attack: FAIL");
  return ok ? 0 : 1;
}
