#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kavora::crypto {

// One direction of an AES-128 stream in full-block cipher feedback (CFB-128),
// kept across calls: a frame may end inside a block and the next one goes on
// from there. Uses the processor's AES instructions where it has them; the
// per-call cost is a few branches, which matters for frames of a dozen bytes.
class AesCfbStream {
 public:
  enum class Direction { Encrypt, Decrypt };
  // Best picks the AES instructions when the processor has them; Portable
  // always takes the library's block function (kept testable on any machine).
  enum class Engine { Best, Portable };

  static constexpr std::size_t KeyBytes = 16;
  static constexpr std::size_t BlockBytes = 16;
  // Streams whose whole blocks ProcessMany runs side by side: enough to keep
  // the AES unit busy while each stream waits on its previous block (eight
  // measured well ahead of four, and level with more).
  static constexpr std::size_t InterleavedStreams = 8;

  // One stream's share of a ProcessMany call, as for Process.
  struct Job {
    AesCfbStream* stream;
    const uint8_t* in;
    uint8_t* out;
    std::size_t size;
  };

  AesCfbStream(Direction direction, const uint8_t* key, const uint8_t* iv, Engine engine = Engine::Best);
  ~AesCfbStream();
  AesCfbStream(const AesCfbStream&) = delete;
  AesCfbStream& operator=(const AesCfbStream&) = delete;

  // `in` and `out` may be the same bytes.
  void Process(const uint8_t* in, uint8_t* out, std::size_t size);
  // The same bytes and end states as jobs[i].stream->Process(...) for each
  // job in turn; a stream appears in at most one job per call, and one job's
  // bytes do not overlap another's. CFB is serial within a stream, so the
  // gain comes from running several streams' blocks at once; streams on the
  // portable engine take Process.
  static void ProcessMany(std::span<const Job> jobs);

  bool UsesAesInstructions() const { return portable_ == nullptr; }
  static bool ProcessorHasAes();

 private:
  static constexpr std::size_t Rounds = 10;
  struct Portable;

  void NextKeystream();

  // The feedback register: the last whole ciphertext block, filled byte by
  // byte while a block is in progress.
  alignas(16) uint8_t feedback_[BlockBytes];
  alignas(16) uint8_t keystream_[BlockBytes];
  alignas(16) uint8_t roundKeys_[(Rounds + 1) * BlockBytes];
  // Keystream bytes of the current block already used.
  std::size_t used_ = BlockBytes;
  Direction direction_;
  std::unique_ptr<Portable> portable_;
};

}  // namespace kavora::crypto
