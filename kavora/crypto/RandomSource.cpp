/*
 * Hands out one process-wide generator whose lock serialises GenerateBlock calls.
 */
#include <kavora/crypto/RandomSource.h>

namespace kavora::crypto {

RandomSource& RandomSource::Instance() {
  // Made on the first call, under the language's guard for statics.
  static RandomSource source;
  return source;
}

void RandomSource::GenerateBlock(CryptoPP::byte* output, size_t size) {
  std::lock_guard lock(mutex_);
  pool_.GenerateBlock(output, size);
}

}  // namespace kavora::crypto
