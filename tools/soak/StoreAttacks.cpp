#include "StoreAttacks.h"

#include <kavora/client/Client.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Frame.h>

#include <cstdio>
#include <random>
#include <thread>
#include <vector>

using namespace kavora::wire;
using namespace kavora::client;

namespace {

using namespace std::chrono_literals;

// Bytes per write of the empty-frame flood.
constexpr std::size_t FloodChunkBytes = 64 * 1024;
// The garbage key: about what a hostile client would send to fill the store.
constexpr std::size_t GarbageKeyBytes = 1000 * 1000;

// One flood chunk: runs of bare delimiters with a lone compression marker
// (a frame too short to hold its length) between them.
std::string FloodChunk() {
  std::string chunk;
  chunk.reserve(FloodChunkBytes);
  while (chunk.size() + 2 <= FloodChunkBytes) {
    chunk.append(30, '\x7e');
    chunk += "\xf0\x7e";
  }
  return chunk;
}

}  // namespace

StoreAttacks::StoreAttacks(uint16_t port, std::shared_ptr<const kavora::client::RsaKeyPair> key,
                           std::function<uint64_t()> logBytes)
    : port_(port), key_(std::move(key)), logBytes_(std::move(logBytes)) {}

template <class Body>
StoreAttacks::Counts StoreAttacks::Run(Clock::time_point until, int workers, Body body) {
  // Each worker counts on its own; the counts are summed once all are done.
  std::vector<Counts> perWorker(static_cast<std::size_t>(std::max(workers, 1)));
  const uint64_t logBefore = logBytes_();
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < perWorker.size(); ++w) {
      threads.emplace_back([&, w] {
        Counts& counts = perWorker[w];
        for (uint64_t i = 0; Clock::now() < until; ++i) {
          try {
            body(counts, w * 7919 + i);
          } catch (const std::exception& e) {
            if (++counts["client-errors"] <= 3) std::fprintf(stderr, "store attack: %s\n", e.what());
          }
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Counts total;
  for (const Counts& counts : perWorker) {
    for (const auto& [name, n] : counts) total[name] += n;
  }
  total["log-bytes-per-second"] = static_cast<uint64_t>(static_cast<double>(logBytes_() - logBefore) / seconds);
  return total;
}

StoreAttacks::Counts StoreAttacks::EmptyFrames(Clock::time_point until, int workers) {
  const std::string chunk = FloodChunk();
  return Run(until, workers, [&](Counts& counts, uint64_t) {
    kavora::client::Client c(key_);
    c.Connect("127.0.0.1", port_);
    c.Expect(kavora::wire::number::Welcome);
    counts["connections"]++;
    while (Clock::now() < until) {
      c.SendRaw(chunk);
      counts["flood-bytes"] += chunk.size();
    }
    // The flooder is still served, and in order.
    c.Login("key", 2, 0);
    c.Expect(kavora::wire::number::NoAccount, 10000ms);
    counts["still-served"]++;
    c.Close();
  });
}

StoreAttacks::Counts StoreAttacks::UserChurn(Clock::time_point until, int workers, int garbageEvery) {
  return Run(until, workers, [&](Counts& counts, uint64_t i) {
    kavora::client::Client c(key_);
    c.Connect("127.0.0.1", port_);
    if (garbageEvery > 0 && i % static_cast<uint64_t>(garbageEvery) == 0) {
      thread_local std::mt19937 rng(static_cast<unsigned>(i));
      std::string garbage(GarbageKeyBytes, '\0');
      for (auto& ch : garbage) ch = static_cast<char>(rng());
      c.Expect(kavora::wire::number::Welcome);
      c.Register(garbage);
      counts["garbage-keys"]++;
      // Whatever became of it, the connection is still served in order.
      c.Login("key", 2, 0);
      c.Expect(kavora::wire::number::NoAccount, 10000ms);
    } else {
      try {
        c.LoginSequence();
        counts["registered"]++;
      } catch (const kavora::client::ConnectionClosed&) {
        counts["registers-refused"]++;  // the table was full of online users
        return;
      }
    }
    if (i % 2) c.Reset(); else c.Close();
  });
}
