#include <kavora/crypto/AesCfbStream.h>

#include <cryptopp/aes.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string.h>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace kavora::crypto {

#define KAVORA_AES_X86 1
#endif

struct AesCfbStream::Portable {
  CryptoPP::AES::Encryption block;
};

namespace {

#ifdef KAVORA_AES_X86

template <int Rcon>
__attribute__((target("aes,sse2"))) __m128i ExpandStep(__m128i key) {
  __m128i assist = _mm_aeskeygenassist_si128(key, Rcon);
  assist = _mm_shuffle_epi32(assist, _MM_SHUFFLE(3, 3, 3, 3));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

__attribute__((target("aes,sse2"))) void ExpandKey(const uint8_t* key, uint8_t* roundKeys) {
  __m128i k[11];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  k[1] = ExpandStep<0x01>(k[0]);
  k[2] = ExpandStep<0x02>(k[1]);
  k[3] = ExpandStep<0x04>(k[2]);
  k[4] = ExpandStep<0x08>(k[3]);
  k[5] = ExpandStep<0x10>(k[4]);
  k[6] = ExpandStep<0x20>(k[5]);
  k[7] = ExpandStep<0x40>(k[6]);
  k[8] = ExpandStep<0x80>(k[7]);
  k[9] = ExpandStep<0x1B>(k[8]);
  k[10] = ExpandStep<0x36>(k[9]);
  for (int i = 0; i < 11; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(roundKeys + 16 * i), k[i]);
  explicit_bzero(k, sizeof k);
}

__attribute__((target("aes,sse2"))) void EncryptBlock(const uint8_t* roundKeys, const uint8_t* in, uint8_t* out) {
  const auto* keys = reinterpret_cast<const __m128i*>(roundKeys);
  __m128i state = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_load_si128(keys));
  for (int round = 1; round < 10; ++round) state = _mm_aesenc_si128(state, _mm_load_si128(keys + round));
  state = _mm_aesenclast_si128(state, _mm_load_si128(keys + 10));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), state);
}

// Whole blocks with the round keys held in registers: `keystream` is the
// cipher of `feedback` on entry; on return `feedback` holds the last block's
// feedback and its keystream is still to be made.
__attribute__((target("aes,sse2"))) void WholeBlocks(const uint8_t* roundKeys, uint8_t* feedback,
                                                     const uint8_t* keystream, const uint8_t* in, uint8_t* out,
                                                     std::size_t blocks, bool encrypt) {
  const auto* keys = reinterpret_cast<const __m128i*>(roundKeys);
  __m128i k[11];
  for (int i = 0; i < 11; ++i) k[i] = _mm_load_si128(keys + i);
  __m128i stream = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keystream));
  __m128i lastFeedback = stream;
  for (std::size_t b = 0; b < blocks; ++b) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b));
    const __m128i result = _mm_xor_si128(text, stream);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), result);
    lastFeedback = encrypt ? result : text;
    if (b + 1 == blocks) break;
    stream = _mm_xor_si128(lastFeedback, k[0]);
    for (int round = 1; round < 10; ++round) stream = _mm_aesenc_si128(stream, k[round]);
    stream = _mm_aesenclast_si128(stream, k[10]);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(feedback), lastFeedback);
  explicit_bzero(k, sizeof k);
}

// One stream's place in ProcessMany's side-by-side loop. A lane first runs
// its whole blocks, then, when bytes of a last partial block remain, one more
// step that only makes that block's keystream (in: zeros, out: the stream's
// keystream register).
struct Lane {
  AesCfbStream* stream;
  const uint8_t* roundKeys;
  const uint8_t* in;
  uint8_t* out;
  // Steps left in the current phase.
  std::size_t steps;
  const uint8_t* tailIn;
  uint8_t* tailOut;
  std::size_t tailBytes;
  bool inTail;
  __m128i feedback;
  // All ones when enciphering (the feedback is the output), zero when
  // deciphering (the feedback is the input).
  __m128i encryptMask;
};

alignas(16) constexpr uint8_t ZeroBlock[AesCfbStream::BlockBytes] = {};

// `steps` blocks of each of `Lanes` independent streams, one AES round of every
// stream after the other so their latencies overlap.
template <std::size_t Lanes>
__attribute__((target("aes,sse2"))) void InterleavedBlocks(Lane* lanes, std::size_t steps) {
  const __m128i* keys[Lanes];
  const uint8_t* in[Lanes];
  uint8_t* out[Lanes];
  __m128i mask[Lanes];
  // The next block's AES input: feedback with the first round key added.
  __m128i state[Lanes];
#pragma GCC unroll 16
  for (std::size_t l = 0; l < Lanes; ++l) {
    keys[l] = reinterpret_cast<const __m128i*>(lanes[l].roundKeys);
    in[l] = lanes[l].in;
    out[l] = lanes[l].out;
    mask[l] = lanes[l].encryptMask;
    state[l] = _mm_xor_si128(lanes[l].feedback, _mm_load_si128(keys[l]));
  }
  for (std::size_t b = 0; b < steps; ++b) {
#pragma GCC unroll 16
    for (int round = 1; round < 10; ++round) {
#pragma GCC unroll 16
      for (std::size_t l = 0; l < Lanes; ++l) state[l] = _mm_aesenc_si128(state[l], _mm_load_si128(keys[l] + round));
    }
#pragma GCC unroll 16
    for (std::size_t l = 0; l < Lanes; ++l) {
      const __m128i stream = _mm_aesenclast_si128(state[l], _mm_load_si128(keys[l] + 10));
      const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[l] + 16 * b));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[l] + 16 * b), _mm_xor_si128(text, stream));
      // Only one AND and one XOR after the keystream on the way to the next block.
      state[l] = _mm_xor_si128(_mm_xor_si128(text, _mm_load_si128(keys[l])), _mm_and_si128(stream, mask[l]));
    }
  }
#pragma GCC unroll 16
  for (std::size_t l = 0; l < Lanes; ++l) {
    lanes[l].feedback = _mm_xor_si128(state[l], _mm_load_si128(keys[l]));
    lanes[l].in += 16 * steps;
    lanes[l].out += 16 * steps;
    lanes[l].steps -= steps;
  }
}

using LaneKernel = void (*)(Lane*, std::size_t);

template <std::size_t... Index>
constexpr std::array<LaneKernel, sizeof...(Index)> MakeLaneKernels(std::index_sequence<Index...>) {
  return {&InterleavedBlocks<Index + 1>...};
}

// Indexed by the number of lanes in use less one.
constexpr auto LaneKernels = MakeLaneKernels(std::make_index_sequence<AesCfbStream::InterleavedStreams>{});

void EnterTail(Lane& lane, uint8_t* keystream) {
  lane.in = ZeroBlock;
  lane.out = keystream;
  lane.steps = 1;
  lane.inTail = true;
}

#endif

}  // namespace

bool AesCfbStream::ProcessorHasAes() {
#ifdef KAVORA_AES_X86
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return has;
#else
  return false;
#endif
}

AesCfbStream::AesCfbStream(Direction direction, const uint8_t* key, const uint8_t* iv, Engine engine)
    : direction_(direction) {
  std::memcpy(feedback_, iv, BlockBytes);
  std::memset(keystream_, 0, sizeof keystream_);
  std::memset(roundKeys_, 0, sizeof roundKeys_);
#ifdef KAVORA_AES_X86
  if (engine == Engine::Best && ProcessorHasAes()) {
    ExpandKey(key, roundKeys_);
    return;
  }
#else
  (void)engine;
#endif
  portable_ = std::make_unique<Portable>();
  portable_->block.SetKey(key, KeyBytes);
}

AesCfbStream::~AesCfbStream() {
  explicit_bzero(roundKeys_, sizeof roundKeys_);
  explicit_bzero(keystream_, sizeof keystream_);
  explicit_bzero(feedback_, sizeof feedback_);
}

void AesCfbStream::NextKeystream() {
#ifdef KAVORA_AES_X86
  if (!portable_) {
    EncryptBlock(roundKeys_, feedback_, keystream_);
    used_ = 0;
    return;
  }
#endif
  portable_->block.ProcessBlock(feedback_, keystream_);
  used_ = 0;
}

void AesCfbStream::Process(const uint8_t* in, uint8_t* out, std::size_t size) {
  const bool encrypt = direction_ == Direction::Encrypt;
  std::size_t at = 0;
  while (at < size) {
    if (used_ == BlockBytes) NextKeystream();
#ifdef KAVORA_AES_X86
    if (used_ == 0 && !portable_ && size - at >= BlockBytes) {
      const std::size_t blocks = (size - at) / BlockBytes;
      WholeBlocks(roundKeys_, feedback_, keystream_, in + at, out + at, blocks, encrypt);
      used_ = BlockBytes;
      at += blocks * BlockBytes;
      continue;
    }
#endif
    if (used_ == 0 && size - at >= BlockBytes) {
      // A whole block: eight bytes at a time.
      uint64_t text[2];
      uint64_t stream[2];
      std::memcpy(text, in + at, BlockBytes);
      std::memcpy(stream, keystream_, BlockBytes);
      const uint64_t result[2] = {text[0] ^ stream[0], text[1] ^ stream[1]};
      std::memcpy(feedback_, encrypt ? result : text, BlockBytes);
      std::memcpy(out + at, result, BlockBytes);
      used_ = BlockBytes;
      at += BlockBytes;
      continue;
    }
    const uint8_t byte = in[at];
    const uint8_t result = static_cast<uint8_t>(byte ^ keystream_[used_]);
    feedback_[used_] = encrypt ? result : byte;
    out[at] = result;
    ++used_;
    ++at;
  }
}

void AesCfbStream::ProcessMany(std::span<const Job> jobs) {
#ifdef KAVORA_AES_X86
  Lane lanes[InterleavedStreams];
  std::size_t active = 0;
  // Runs what a job needs on its own (portable engine, the rest of a block
  // begun earlier) and gives what is left a lane.
  const auto start = [&lanes, &active](const Job& job) {
    AesCfbStream& stream = *job.stream;
    if (stream.portable_) {
      stream.Process(job.in, job.out, job.size);
      return;
    }
    const std::size_t head = stream.used_ < BlockBytes ? std::min(job.size, BlockBytes - stream.used_) : 0;
    if (head > 0) stream.Process(job.in, job.out, head);
    const std::size_t rest = job.size - head;
    if (rest == 0) return;
    // At a block boundary now: the feedback register is whole, its keystream not yet made.
    Lane& lane = lanes[active++];
    lane.stream = &stream;
    lane.roundKeys = stream.roundKeys_;
    lane.in = job.in + head;
    lane.out = job.out + head;
    lane.steps = rest / BlockBytes;
    lane.tailIn = lane.in + (rest - rest % BlockBytes);
    lane.tailOut = lane.out + (rest - rest % BlockBytes);
    lane.tailBytes = rest % BlockBytes;
    lane.inTail = false;
    lane.feedback = _mm_load_si128(reinterpret_cast<const __m128i*>(stream.feedback_));
    lane.encryptMask = stream.direction_ == Direction::Encrypt ? _mm_set1_epi32(-1) : _mm_setzero_si128();
    if (lane.steps == 0) EnterTail(lane, stream.keystream_);
  };

  std::size_t next = 0;
  for (;;) {
    while (active < InterleavedStreams && next < jobs.size()) start(jobs[next++]);
    if (active == 0) break;
    std::size_t steps = lanes[0].steps;
    for (std::size_t l = 1; l < active; ++l) steps = std::min(steps, lanes[l].steps);
    LaneKernels[active - 1](lanes, steps);
    for (std::size_t l = 0; l < active;) {
      Lane& lane = lanes[l];
      if (lane.steps > 0) {
        ++l;
        continue;
      }
      AesCfbStream& stream = *lane.stream;
      if (!lane.inTail) {
        _mm_store_si128(reinterpret_cast<__m128i*>(stream.feedback_), lane.feedback);
        if (lane.tailBytes > 0) {
          EnterTail(lane, stream.keystream_);
          ++l;
          continue;
        }
      } else {
        stream.used_ = 0;
        stream.Process(lane.tailIn, lane.tailOut, lane.tailBytes);
      }
      // Done: the last lane in use takes this slot and is looked at next.
      lane = lanes[--active];
    }
  }
  // A lane's feedback holds keystream after its last step.
  explicit_bzero(lanes, sizeof lanes);
#else
  for (const Job& job : jobs) job.stream->Process(job.in, job.out, job.size);
#endif
}

}  // namespace kavora::crypto
