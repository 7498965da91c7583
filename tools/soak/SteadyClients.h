#pragma once

#include <kavora/client/RsaKeyPair.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

// Well-behaved clients whose traffic must keep flowing whatever the others
// do: each logs in and sends numbered private messages to the next one (and a
// state record) at a steady pace; each checks that what it receives from its
// neighbour arrives complete and in order.
class SteadyClients {
 public:
  struct Report {
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t outOfOrder = 0;
    uint64_t errors = 0;  // a client that failed or lost its connection
  };

  SteadyClients(uint16_t port, int count, std::shared_ptr<const kavora::client::RsaKeyPair> key,
                std::chrono::milliseconds period);
  ~SteadyClients();

  // Logs every client in and starts their traffic; throws when a login fails.
  void Start();
  // Stops sending and waits (bounded) until every message sent has arrived.
  Report Stop(std::chrono::milliseconds wait);

 private:
  struct Peer;
  void Run(int index);

  uint16_t port_;
  int count_;
  std::shared_ptr<const kavora::client::RsaKeyPair> key_;
  std::chrono::milliseconds period_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> sending_{true};
  std::atomic<bool> running_{true};
  std::chrono::steady_clock::time_point drainDeadline_;
  std::atomic<int> loggedIn_{0};
};
