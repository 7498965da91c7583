#pragma once

#include <cryptopp/cryptlib.h>
#include <cryptopp/osrng.h>

#include <mutex>

namespace kavora::crypto {

// The process's one generator: seeded once from the system's source, then
// shared by every session and thread under a lock. A source opened per
// session would cost a descriptor each time, and fail when they run out.
class RandomSource : public CryptoPP::RandomNumberGenerator {
 public:
  static RandomSource& Instance();

  RandomSource(const RandomSource&) = delete;
  RandomSource& operator=(const RandomSource&) = delete;

  void GenerateBlock(CryptoPP::byte* output, size_t size) override;
  std::string AlgorithmName() const override { return "RandomSource"; }

 private:
  RandomSource() = default;

  std::mutex mutex_;
  CryptoPP::AutoSeededRandomPool pool_;
};

}  // namespace kavora::crypto
