/*
 * Runs AES-128 in CFB mode with whole-block feedback, as a byte stream that can stop and resume at
 * any byte. The constructor settles the engine for the object's life: expanded round keys for the
 * processor's AES instructions, or a Crypto++ cipher held in portable_. Process XORs input with
 * keystream_ and collects the ciphertext in feedback_, which NextKeystream enciphers into the next
 * keystream. Calls must follow stream order, because each block's keystream depends on the
 * ciphertext before it.
 */
#include "crypto/AesCfbStream.h"

#include <cryptopp/aes.h>

#include <cstring>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KAVORA_AES_X86 1
#endif

struct AesCfbStream::Portable {
  CryptoPP::AES::Encryption block;
};

namespace {

#ifdef KAVORA_AES_X86

// One step of the AES-128 key schedule. The three shifted XORs turn words a, b, c, d into a, a^b,
// a^b^c, a^b^c^d, and the assist word is then mixed into all four. Rcon is a template parameter
// because the instruction needs it as an immediate.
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
  // The aligned store requires roundKeys to sit on a 16-byte boundary, as do the aligned loads
  // that read the keys back.
  for (int i = 0; i < 11; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(roundKeys + 16 * i), k[i]);
  // A plain memset of a local about to go out of scope may be optimised away, leaving the round
  // keys on the stack.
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
    // Feedback is the ciphertext in both directions: the output when encrypting, the input when
    // decrypting. The input was loaded before the store, so in and out may be the same buffer.
    lastFeedback = encrypt ? result : text;
    // The last block's feedback is not enciphered here; NextKeystream does that if more bytes
    // follow.
    if (b + 1 == blocks) break;
    stream = _mm_xor_si128(lastFeedback, k[0]);
    for (int round = 1; round < 10; ++round) stream = _mm_aesenc_si128(stream, k[round]);
    stream = _mm_aesenclast_si128(stream, k[10]);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(feedback), lastFeedback);
  explicit_bzero(k, sizeof k);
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
  // Returning with portable_ still null is what tells the other methods to use roundKeys_.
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

// Bytes go singly until the keystream is used up, then whole blocks, then the tail. With used_ at
// 11, a 40-byte call takes 5 single bytes, 2 blocks (32 bytes) and 3 more single bytes, leaving
// used_ at 3 for the next call.
void AesCfbStream::Process(const uint8_t* in, uint8_t* out, std::size_t size) {
  const bool encrypt = direction_ == Direction::Encrypt;
  std::size_t at = 0;
  while (at < size) {
    if (used_ == BlockBytes) NextKeystream();
#ifdef KAVORA_AES_X86
    if (used_ == 0 && !portable_ && size - at >= BlockBytes) {
      const std::size_t blocks = (size - at) / BlockBytes;
      WholeBlocks(roundKeys_, feedback_, keystream_, in + at, out + at, blocks, encrypt);
      // Marks keystream_ as spent, since it no longer matches feedback_; the next byte or block
      // makes a new one first.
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
    // Overwriting feedback_ piecemeal is fine because its old content has already been enciphered
    // into keystream_. After the sixteenth byte it holds a full ciphertext block.
    feedback_[used_] = encrypt ? result : byte;
    out[at] = result;
    ++used_;
    ++at;
  }
}
