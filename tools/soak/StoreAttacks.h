#pragma once

#include <kavora/client/RsaKeyPair.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// Attacks on what the server keeps and writes for every connection: its log
// and its user table. Each reports named counts, among them the log bytes the
// server wrote per second while it ran.
class StoreAttacks {
 public:
  using Clock = std::chrono::steady_clock;
  using Counts = std::map<std::string, uint64_t>;

  // `logBytes` reads the size of the server's log file.
  StoreAttacks(uint16_t port, std::shared_ptr<const kavora::client::RsaKeyPair> key, std::function<uint64_t()> logBytes);

  // Clients that send nothing but empty frames (bare delimiters) and frames
  // holding only the compression marker, as fast as the server reads them.
  Counts EmptyFrames(Clock::time_point until, int workers);
  // Connect, Register, close, over and over, past the user table's limit;
  // every `garbageEvery`-th client registers a 1 MB garbage key instead.
  Counts UserChurn(Clock::time_point until, int workers, int garbageEvery);

 private:
  template <class Body>
  Counts Run(Clock::time_point until, int workers, Body body);

  uint16_t port_;
  std::shared_ptr<const kavora::client::RsaKeyPair> key_;
  std::function<uint64_t()> logBytes_;
};
