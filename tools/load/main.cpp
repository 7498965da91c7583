// kavora-load: N clients log in, then each sends StateUpdate R times a second
// for S seconds; prints the login time, the UserState frames delivered against
// the count expected, the relay latency and, given the server's pid, its CPU share.
// With --storm=M, M further clients all log in at once while the N relay (a
// login storm) and then keep receiving the relayed frames: it prints how long
// the storm took, when its clients had passed each step of the login, and the
// relays' latency for frames sent while it lasted.
// With --non-readers=K, K further clients log in and then stop reading (or,
// with --non-reader-read=B, read B bytes a second each), from
// --non-reader-addresses loopback addresses (127.0.0.2 on); meanwhile they take
// turns sending public JsonMessages of --flood-bytes at --flood-rate a second,
// so that what waits for each of them grows: it prints how many the server
// ended and whether the N relaying clients kept their latency and connections.
//
// Each StateUpdate carries its send time (microseconds since the tool started,
// in a and b) and a sequence number (c), so every receiver measures the relay
// latency on the tool's one clock.

#include <kavora/client/Client.h>
#include <kavora/wire/CommandNumber.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <latch>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kavora::wire;
using namespace kavora::client;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Clock::time_point Epoch = Clock::now();

uint32_t MicrosSinceEpoch(Clock::time_point t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - Epoch).count());
}

// One thread per storm client, so that all of them really log in at once.
constexpr int MaxStormClients = 4000;
constexpr int MaxNonReaders = 1000;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 39390;
  int clients = 20;
  double rate = 10;     // StateUpdates per client per second
  double seconds = 10;  // length of the relay phase
  int loginThreads = 8;
  unsigned keyBits = 2048;
  int serverPid = 0;    // 0: no CPU figure
  double graceSeconds = 5;  // receiving goes on this long after the last send
  int stormClients = 0;     // clients logging in at once during the relay phase
  double stormAtSeconds = 1;  // into the relay phase
  int stormPollMs = 0;        // storm clients once in: 0 waits for each frame, else reads every so often
  int nonReaders = 0;         // logged-in clients that stop reading
  int nonReaderAddresses = 1;
  int nonReaderRead = 0;      // bytes a second each non-reader still reads
  int floodBytes = 16384;     // each public JsonMessage the non-readers send
  double floodRate = 10;      // of those, a second, all non-readers together
};

void Usage() {
  std::cerr << "usage: kavora-load [--host=H] [--port=P] [--clients=N] [--rate=R] [--seconds=S]\n"
               "                   [--login-threads=T] [--key-bits=B] [--server-pid=PID] [--grace=G]\n"
               "                   [--storm=M] [--storm-at=SECONDS] [--storm-poll=MS]\n"
               "                   [--non-readers=K] [--non-reader-addresses=A] [--non-reader-read=BYTES]\n"
               "                   [--flood-bytes=B] [--flood-rate=R]\n";
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) {
      Usage();
      std::exit(2);
    }
    std::string key = arg.substr(2, eq - 2);
    std::string value = arg.substr(eq + 1);
    try {
      if (key == "host") o.host = value;
      else if (key == "port") o.port = static_cast<uint16_t>(std::stoul(value));
      else if (key == "clients") o.clients = std::stoi(value);
      else if (key == "rate") o.rate = std::stod(value);
      else if (key == "seconds") o.seconds = std::stod(value);
      else if (key == "login-threads") o.loginThreads = std::stoi(value);
      else if (key == "key-bits") o.keyBits = static_cast<unsigned>(std::stoul(value));
      else if (key == "server-pid") o.serverPid = std::stoi(value);
      else if (key == "grace") o.graceSeconds = std::stod(value);
      else if (key == "storm") o.stormClients = std::stoi(value);
      else if (key == "storm-at") o.stormAtSeconds = std::stod(value);
      else if (key == "storm-poll") o.stormPollMs = std::stoi(value);
      else if (key == "non-readers") o.nonReaders = std::stoi(value);
      else if (key == "non-reader-addresses") o.nonReaderAddresses = std::stoi(value);
      else if (key == "non-reader-read") o.nonReaderRead = std::stoi(value);
      else if (key == "flood-bytes") o.floodBytes = std::stoi(value);
      else if (key == "flood-rate") o.floodRate = std::stod(value);
      else throw std::invalid_argument(key);
    } catch (const std::exception&) {
      Usage();
      std::exit(2);
    }
  }
  if (o.clients < 2 || o.rate <= 0 || o.seconds <= 0 || o.loginThreads < 1 || o.stormClients < 0 ||
      o.stormClients > MaxStormClients || o.stormAtSeconds < 0 || o.stormAtSeconds >= o.seconds || o.stormPollMs < 0 ||
      o.nonReaders < 0 || o.nonReaders > MaxNonReaders || o.nonReaderAddresses < 1 || o.nonReaderAddresses > 250 ||
      o.nonReaderRead < 0 || o.floodBytes < 16 || o.floodBytes > (1 << 20) || o.floodRate <= 0) {
    Usage();
    std::exit(2);
  }
  return o;
}

struct CpuTimes {
  double user = -1;
  double system = -1;
};

// utime and stime of a process, in seconds; negative when unreadable.
CpuTimes CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) {
    return {};
  }
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14) utime = std::stod(field);
    if (index == 15) {
      stime = std::stod(field);
      const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      return {utime / tick, stime / tick};
    }
  }
  return {};
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

struct Tally {
  std::vector<double> latenciesMs;
  // When each measured frame was sent, on the tool's clock.
  std::vector<uint32_t> sentAtMicros;
  uint64_t sent = 0;
  uint64_t received = 0;
  std::string error;
};

// Sends on its own schedule and receives in between, until the end of the
// phase plus the grace period for frames still on their way.
void RunClient(kavora::client::Client& client, const Options& o, Clock::time_point start, Clock::duration offset,
               Tally& tally) {
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const auto drainEnd =
      end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.graceSeconds));
  auto next = start + offset;
  uint16_t sequence = 0;
  try {
    while (true) {
      auto now = Clock::now();
      if (now >= drainEnd) break;
      if (now >= next && next < end) {
        uint32_t stamp = MicrosSinceEpoch(now);
        client.StateUpdate(static_cast<uint16_t>(stamp >> 16), static_cast<uint16_t>(stamp & 0xFFFF), sequence++,
                           0, 0);
        ++tally.sent;
        next += period;
        continue;
      }
      auto until = next < end ? next : drainEnd;
      // Rounded up: a zero wait would only poll, and spin until the next send.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      auto got = client.Receive(std::max(wait, 1ms));
      if (!got || got->header != kavora::wire::number::UserState) continue;
      auto state = kavora::client::UserStateMsg::Parse(got->body);
      uint32_t stamp = (static_cast<uint32_t>(state.a) << 16) | state.b;
      uint32_t arrived = MicrosSinceEpoch(Clock::now());
      ++tally.received;
      tally.latenciesMs.push_back(static_cast<double>(arrived - stamp) / 1000.0);
      tally.sentAtMicros.push_back(stamp);
    }
  } catch (const std::exception& e) {
    tally.error = e.what();
  }
}

// Logs in every client at once (one thread each, released together) and
// records when each one finished; then each goes on receiving what the
// others relay, as a logged-in client does, until `drainEnd`.
struct Storm {
  // The steps of a login a storm client times: its connect, then each reply it waits for.
  static constexpr std::array<int32_t, 5> Replies = {number::Welcome, number::NoAccount, number::LoginAccepted,
                                                     number::Stage, number::CipherOn};
  static constexpr std::array<const char*, 6> StepNames = {"connected", "Welcome", "NoAccount", "LoginAccepted",
                                                           "Stage", "CipherOn"};
  std::vector<std::unique_ptr<kavora::client::Client>> clients;
  std::vector<double> loginMs;  // from the release, when each login ended
  std::vector<std::array<double, StepNames.size()>> stepMs;  // from the release, when each client passed each step
  Clock::time_point begin;
  int failures = 0;
  std::string firstError;
  std::atomic<uint64_t> received{0};  // UserState frames taken by the clients once in
  int receiveFailures = 0;
  std::string firstReceiveError;

  void Run(const Options& o, Clock::time_point drainEnd) {
    loginMs.assign(clients.size(), 0);
    stepMs.assign(clients.size(), {});
    std::latch go(static_cast<std::ptrdiff_t>(clients.size()) + 1);
    std::mutex lock;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        kavora::client::Client& client = *clients[i];
        auto sinceBegin = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - begin).count(); };
        try {
          client.Connect(o.host, o.port, 30s);
          stepMs[i][0] = sinceBegin();
          kavora::client::LoginOptions login;
          login.timeout = 60s;
          login.onReply = [&](int32_t header) {
            const auto step = std::find(Replies.begin(), Replies.end(), header);
            if (step != Replies.end()) stepMs[i][1 + static_cast<std::size_t>(step - Replies.begin())] = sinceBegin();
          };
          client.LoginSequence(login);
        } catch (const std::exception& e) {
          loginMs[i] = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
          std::lock_guard<std::mutex> guard(lock);
          if (failures++ == 0) firstError = e.what();
          return;
        }
        loginMs[i] = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        uint64_t count = 0;
        try {
          if (o.stormPollMs > 0) {
            // As a client whose game loop reads the network once a frame.
            const auto period = std::chrono::milliseconds(o.stormPollMs);
            for (auto next = Clock::now(); next < drainEnd; next += period) {
              while (auto got = client.Receive(0ms)) {
                if (got->header == kavora::wire::number::UserState) ++count;
              }
              std::this_thread::sleep_until(std::min(next + period, drainEnd));
            }
          } else {
            for (auto now = Clock::now(); now < drainEnd; now = Clock::now()) {
              auto wait = std::chrono::ceil<std::chrono::milliseconds>(drainEnd - now);
              auto got = client.Receive(std::max(wait, 1ms));
              if (got && got->header == kavora::wire::number::UserState) ++count;
            }
          }
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> guard(lock);
          if (receiveFailures++ == 0) firstReceiveError = e.what();
        }
        received += count;
      });
    }
    begin = Clock::now();
    go.arrive_and_wait();
    for (auto& t : threads) t.join();
  }

  // When the last login ended.
  Clock::time_point End() const {
    const double last = loginMs.empty() ? 0 : *std::max_element(loginMs.begin(), loginMs.end());
    return begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(last));
  }
};

// Clients that log in and then stop reading, or read a few bytes a second,
// while they send public JsonMessages in turn. One thread sends, another
// reads, so that a send the server does not take (its reads paused) holds up
// no reading.
struct NonReaders {
  std::vector<std::unique_ptr<kavora::client::Client>> clients;
  std::unique_ptr<std::atomic<bool>[]> ended;
  std::vector<double> endedAtSeconds;  // into the relay phase
  uint64_t floods = 0;
  std::mutex lock;
  std::string firstEnd;  // how the first one learned of its end

  void LogIn(const Options& o, const std::shared_ptr<const RsaKeyPair>& key) {
    for (int i = 0; i < o.nonReaders; ++i) {
      auto client = std::make_unique<kavora::client::Client>(key);
      // A small receive buffer: what the server queues for it waits there, not in the kernel.
      client->SetLocalEnd("127.0.0." + std::to_string(2 + i % o.nonReaderAddresses), 4096);
      client->Connect(o.host, o.port);
      kavora::client::LoginOptions login;
      login.timeout = 60s;
      client->LoginSequence(login);
      clients.push_back(std::move(client));
    }
    ended = std::make_unique<std::atomic<bool>[]>(clients.size());
    endedAtSeconds.assign(clients.size(), 0);
  }

  void Run(const Options& o, Clock::time_point start, Clock::time_point end) {
    if (clients.empty()) return;
    std::thread reader([&] {
      if (o.nonReaderRead == 0) return;
      std::this_thread::sleep_until(start);
      for (auto next = start + 1s; next < end; next += 1s) {
        std::this_thread::sleep_until(next);
        for (std::size_t i = 0; i < clients.size(); ++i) {
          if (ended[i]) continue;
          try {
            clients[i]->DiscardArrived(static_cast<std::size_t>(o.nonReaderRead));
          } catch (const std::exception& e) {
            End(i, start, e);
          }
        }
      }
    });
    // Text that does not compress: each copy queued costs its full size.
    std::string pad(static_cast<std::size_t>(o.floodBytes) - 13, 'f');
    std::mt19937 random(7);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (char& c : pad) c = alphabet[random() % 64];
    const std::string json = "{\"flood\":\"" + pad + "\"}";
    const auto floodPeriod =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.floodRate));
    std::size_t turn = 0;
    for (auto next = start; next < end; next += floodPeriod) {
      std::this_thread::sleep_until(next);
      for (std::size_t tries = 0; tries < clients.size(); ++tries) {
        const std::size_t i = turn++ % clients.size();
        if (ended[i]) continue;
        try {
          clients[i]->JsonMessage(json);
          ++floods;
          break;
        } catch (const std::exception& e) {
          End(i, start, e);
        }
      }
    }
    reader.join();
  }

  void End(std::size_t i, Clock::time_point start, const std::exception& e) {
    std::lock_guard<std::mutex> guard(lock);
    if (ended[i]) return;
    if (firstEnd.empty()) firstEnd = e.what();
    ended[i] = true;
    endedAtSeconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::printf("kavora-load: %d clients, %.1f StateUpdate/s each, %.1f s, server %s:%u\n", o.clients, o.rate,
              o.seconds, o.host.c_str(), o.port);

  auto key = kavora::client::RsaKeyPair::Generate(o.keyBits);
  std::vector<std::unique_ptr<kavora::client::Client>> clients;
  for (int i = 0; i < o.clients; ++i) clients.push_back(std::make_unique<kavora::client::Client>(key));

  // Login phase.
  std::vector<double> loginMs(static_cast<std::size_t>(o.clients), 0);
  std::atomic<int> nextLogin{0};
  std::atomic<int> failures{0};
  std::mutex errorLock;
  std::string firstError;
  const auto loginStart = Clock::now();
  {
    std::vector<std::thread> workers;
    for (int t = 0; t < std::min(o.loginThreads, o.clients); ++t) {
      workers.emplace_back([&] {
        for (int i; (i = nextLogin++) < o.clients;) {
          auto begin = Clock::now();
          try {
            clients[i]->Connect(o.host, o.port);
            kavora::client::LoginOptions login;
            login.timeout = 60s;
            clients[i]->LoginSequence(login);
          } catch (const std::exception& e) {
            ++failures;
            std::lock_guard<std::mutex> lock(errorLock);
            if (firstError.empty()) firstError = e.what();
          }
          loginMs[i] = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  const double loginTotal = std::chrono::duration<double>(Clock::now() - loginStart).count();
  std::vector<double> sortedLogin = loginMs;
  std::sort(sortedLogin.begin(), sortedLogin.end());
  std::printf("login: %d of %d in %.3f s (per client p50 %.1f ms, p99 %.1f ms, max %.1f ms)\n",
              o.clients - failures.load(), o.clients, loginTotal, Percentile(sortedLogin, 50),
              Percentile(sortedLogin, 99), sortedLogin.back());
  if (failures > 0) {
    std::printf("first login error: %s\n", firstError.c_str());
    return 1;
  }

  NonReaders nonReaders;
  try {
    nonReaders.LogIn(o, key);
  } catch (const std::exception& e) {
    std::printf("non-reader login failed after %zu: %s\n", nonReaders.clients.size(), e.what());
    return 1;
  }
  if (o.nonReaders > 0) {
    std::printf("non-readers: %d logged in from %d addresses, reading %d bytes a second each\n", o.nonReaders,
                std::min(o.nonReaders, o.nonReaderAddresses), o.nonReaderRead);
  }

  // Relay phase.
  std::vector<Tally> tallies(static_cast<std::size_t>(o.clients));
  // Room for every frame expected, so the receiving threads do not grow the heap while they measure.
  const auto expectedEach = static_cast<std::size_t>(o.rate * o.seconds + 1) * static_cast<std::size_t>(o.clients - 1);
  for (auto& t : tallies) {
    t.latenciesMs.reserve(expectedEach);
    t.sentAtMicros.reserve(expectedEach);
  }
  const auto start = Clock::now() + 200ms;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // The server's CPU over the sending phase only, not the grace period after it.
  CpuTimes cpuUsed;
  std::thread cpuProbe([&] {
    if (!o.serverPid) return;
    std::this_thread::sleep_until(start);
    CpuTimes before = CpuSeconds(o.serverPid);
    std::this_thread::sleep_until(end);
    CpuTimes after = CpuSeconds(o.serverPid);
    if (before.user >= 0 && after.user >= 0) {
      cpuUsed = {after.user - before.user, after.system - before.system};
    }
  });
  Storm storm;
  for (int i = 0; i < o.stormClients; ++i) storm.clients.push_back(std::make_unique<kavora::client::Client>(key));
  std::thread nonReaderThread([&] { nonReaders.Run(o, start, end); });
  std::thread stormThread([&] {
    if (o.stormClients == 0) return;
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.stormAtSeconds)));
    storm.Run(o, end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.graceSeconds)));
  });
  {
    std::vector<std::thread> threads;
    const auto period = std::chrono::duration<double>(1.0 / o.rate);
    for (int i = 0; i < o.clients; ++i) {
      auto offset = std::chrono::duration_cast<Clock::duration>(period * (static_cast<double>(i) / o.clients));
      threads.emplace_back(RunClient, std::ref(*clients[i]), std::cref(o), start, offset, std::ref(tallies[i]));
    }
    for (auto& t : threads) t.join();
  }
  cpuProbe.join();
  stormThread.join();
  nonReaderThread.join();

  uint64_t sent = 0, received = 0;
  std::vector<double> latencies;
  int broken = 0;
  for (auto& t : tallies) {
    sent += t.sent;
    received += t.received;
    latencies.insert(latencies.end(), t.latenciesMs.begin(), t.latenciesMs.end());
    if (!t.error.empty()) {
      if (broken++ == 0) std::printf("client error: %s\n", t.error.c_str());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const uint64_t expected = sent * static_cast<uint64_t>(o.clients - 1);
  std::printf("StateUpdate sent: %llu (%.1f/s)\n", static_cast<unsigned long long>(sent),
              static_cast<double>(sent) / o.seconds);
  std::printf("UserState delivered: %llu of %llu expected (%.2f%%), %.1f frames/s against %.1f/s expected\n",
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(expected),
              expected ? 100.0 * static_cast<double>(received) / static_cast<double>(expected) : 0.0,
              static_cast<double>(received) / o.seconds, static_cast<double>(expected) / o.seconds);
  if (!latencies.empty()) {
    std::printf("relay latency: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", Percentile(latencies, 50),
                Percentile(latencies, 99), latencies.back());
  }
  if (cpuUsed.user >= 0) {
    const double total = cpuUsed.user + cpuUsed.system;
    std::printf("server CPU: %.2f s (user %.2f, system %.2f) over %.2f s = %.1f%% of one core\n", total,
                cpuUsed.user, cpuUsed.system, o.seconds, 100.0 * total / o.seconds);
  }
  if (o.stormClients > 0) {
    std::vector<double> sortedStorm = storm.loginMs;
    std::sort(sortedStorm.begin(), sortedStorm.end());
    std::printf("storm: %d of %d logged in at once in %.3f s (per client p50 %.1f ms, p99 %.1f ms, max %.1f ms)\n",
                o.stormClients - storm.failures, o.stormClients,
                std::chrono::duration<double>(storm.End() - storm.begin).count(), Percentile(sortedStorm, 50),
                Percentile(sortedStorm, 99), sortedStorm.back());
    // Where the storm spent its time: a step that ends late for every client
    // is the one that waits (the accept, the signature, the load tool itself).
    for (std::size_t step = 0; step < Storm::StepNames.size(); ++step) {
      std::vector<double> passed;
      for (const auto& client : storm.stepMs) {
        if (client[step] > 0) passed.push_back(client[step]);
      }
      if (passed.empty()) continue;
      std::sort(passed.begin(), passed.end());
      std::printf("storm step %s: %zu clients, at p10 %.1f ms, p50 %.1f ms, p90 %.1f ms, last %.1f ms\n",
                  Storm::StepNames[step], passed.size(), Percentile(passed, 10), Percentile(passed, 50),
                  Percentile(passed, 90), passed.back());
    }
    if (storm.failures > 0) std::printf("first storm error: %s\n", storm.firstError.c_str());
    std::printf("storm clients received %llu UserState frames\n",
                static_cast<unsigned long long>(storm.received.load()));
    if (storm.receiveFailures > 0) std::printf("first storm receive error: %s\n", storm.firstReceiveError.c_str());
    // The relays' frames sent while the storm lasted.
    const uint32_t from = MicrosSinceEpoch(storm.begin);
    const uint32_t to = MicrosSinceEpoch(storm.End());
    std::vector<double> during;
    for (auto& t : tallies) {
      for (std::size_t i = 0; i < t.latenciesMs.size(); ++i) {
        if (t.sentAtMicros[i] >= from && t.sentAtMicros[i] <= to) during.push_back(t.latenciesMs[i]);
      }
    }
    std::sort(during.begin(), during.end());
    if (!during.empty()) {
      std::printf("relay latency during the storm: %zu frames, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                  during.size(), Percentile(during, 50), Percentile(during, 99), during.back());
    }
    broken += storm.failures + storm.receiveFailures;
  }
  if (o.nonReaders > 0) {
    // A non-reader whose sends still go through may have been ended since its
    // last one; a last send and read tell.
    for (std::size_t i = 0; i < nonReaders.clients.size(); ++i) {
      if (nonReaders.ended[i]) continue;
      try {
        nonReaders.clients[i]->JsonMessage("{}");
        nonReaders.clients[i]->DiscardArrived(1);
      } catch (const std::exception& e) {
        nonReaders.End(i, start, e);
      }
    }
    std::vector<double> endedAt;
    for (std::size_t i = 0; i < nonReaders.clients.size(); ++i) {
      if (nonReaders.ended[i]) endedAt.push_back(nonReaders.endedAtSeconds[i]);
    }
    std::sort(endedAt.begin(), endedAt.end());
    std::printf("non-readers: %zu of %d ended by the server (first at %.1f s, median %.1f s, last %.1f s), %llu "
                "floods of %d bytes sent\n",
                endedAt.size(), o.nonReaders, endedAt.empty() ? 0.0 : endedAt.front(), Percentile(endedAt, 50),
                endedAt.empty() ? 0.0 : endedAt.back(), static_cast<unsigned long long>(nonReaders.floods),
                o.floodBytes);
    if (!nonReaders.firstEnd.empty()) std::printf("first non-reader end: %s\n", nonReaders.firstEnd.c_str());
  }
  if (broken) std::printf("clients with errors: %d\n", broken);
  for (auto& c : clients) c->Close();
  for (auto& c : storm.clients) c->Close();
  for (auto& c : nonReaders.clients) c->Close();
  return broken ? 1 : 0;
}
