#include <kavora/wire/Frame.h>

#include <kavora/crypto/Encrypter.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Protocol.h>

#include <lz4.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>

namespace kavora::wire {

namespace {

// The 0xF0 prefix carries the uncompressed length in 16 bits.
constexpr std::size_t MaxCompressedCommandBytes = std::numeric_limits<uint16_t>::max();
constexpr std::size_t CompressedPrefixBytes = 3;

// A plain frame starts with its command's number: a command numbered like a
// layer's marker would be read as that layer.
static_assert(std::ranges::none_of(ProtocolTable, [](const CommandRow& command) {
  return command.number == CompressedMarker || command.number == EncryptedMarker;
}), "no command has the number of a frame layer's marker");

bool NeedsEscape(char c) {
  auto b = static_cast<uint8_t>(c);
  return b == FrameDelimiter || b == EscapeByte;
}

// The escaped form of a byte that needs it; returns the place after it.
char* EscapeTo(char* to, char c) {
  *to++ = static_cast<char>(EscapeByte);
  *to++ = static_cast<char>(static_cast<uint8_t>(c) ^ 0x20);
  return to;
}

// One byte, stuffed when it must be; returns the place after it.
char* StuffByte(char* to, char c) {
  if (NeedsEscape(c)) return EscapeTo(to, c);
  *to++ = c;
  return to;
}

// Whether any of the eight bytes in `word` is a delimiter or an escape byte.
constexpr bool HasSpecialByte(uint64_t word) {
  constexpr uint64_t Ones = 0x0101010101010101ULL;
  constexpr uint64_t Highs = 0x8080808080808080ULL;
  const uint64_t delimiters = word ^ (Ones * FrameDelimiter);
  const uint64_t escapes = word ^ (Ones * EscapeByte);
  return (((delimiters - Ones) & ~delimiters) | ((escapes - Ones) & ~escapes)) & Highs;
}

// Stuffs `size` bytes from `in` to `out` and returns the bytes written. `out`
// may lie before `in` in one buffer when there are at least `size` + 1 bytes
// between them: every byte is read before its place is written.
std::size_t StuffTo(char* out, const char* in, std::size_t size) {
  char* to = out;
  const char* end = in + size;
  // Eight ordinary bytes at a time; most payloads have few bytes to stuff.
  while (in != end) {
    if (end - in >= 8) {
      uint64_t word;
      std::memcpy(&word, in, 8);
      if (!HasSpecialByte(word)) {
        std::memcpy(to, &word, 8);
        to += 8;
        in += 8;
        continue;
      }
    }
    to = StuffByte(to, *in++);
  }
  return static_cast<std::size_t>(to - out);
}

// Readable bytes past a payload that let the stuffing go a vector at a time.
#ifdef __SSE2__
constexpr std::size_t FrameReadAhead = 16;
#else
constexpr std::size_t FrameReadAhead = 0;
#endif

// StuffTo for a payload followed by at least FrameReadAhead more readable
// bytes, into room for at least 2 * `size` + FrameReadAhead: the bytes go a
// vector at a time, and what lands past the stuffed bytes is overwritten by
// whatever follows.
#ifdef __SSE2__

std::size_t StuffFollowedTo(char* out, const char* in, std::size_t size) {
  const __m128i delimiters = _mm_set1_epi8(static_cast<char>(FrameDelimiter));
  const __m128i escapes = _mm_set1_epi8(static_cast<char>(EscapeByte));
  char* to = out;
  const char* end = in + size;
  while (in != end) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const auto left = static_cast<std::size_t>(end - in);
    const std::size_t taken = std::min<std::size_t>(left, 16);
    const unsigned wanted = taken == 16 ? 0xFFFFu : (1u << taken) - 1;
    const auto special = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, delimiters), _mm_cmpeq_epi8(bytes, escapes))));
    unsigned marked = special & wanted;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    if (marked == 0) {
      to += taken;
      in += taken;
      continue;
    }
    // The bytes before the first one to stuff are in place already; from
    // there each stuffed byte and the plain run after it.
    auto done = static_cast<std::size_t>(__builtin_ctz(marked));
    to += done;
    while (marked != 0) {
      const auto next = static_cast<std::size_t>(__builtin_ctz(marked));
      std::memcpy(to, in + done, next - done);
      to += next - done;
      to = EscapeTo(to, in[next]);
      done = next + 1;
      marked &= marked - 1;
    }
    std::memcpy(to, in + done, taken - done);
    to += taken - done;
    in += taken;
  }
  return static_cast<std::size_t>(to - out);
}
#else

std::size_t StuffFollowedTo(char* out, const char* in, std::size_t size) { return StuffTo(out, in, size); }
#endif

// The frame of payload bytes that already carry their cipher layer when
// `enciphered`; `out` holds MaxFrameBytes(size), and FrameReadAhead more when
// `Followed`, which says that as many readable bytes follow the payload.
template <bool Followed = false>
std::size_t EncodePreparedInto(char* out, std::string_view bytes, bool enciphered) {
  std::size_t at = 0;
  // The marker never needs stuffing.
  if (enciphered) out[at++] = static_cast<char>(EncryptedMarker);
  at += Followed ? StuffFollowedTo(out + at, bytes.data(), bytes.size()) : StuffTo(out + at, bytes.data(), bytes.size());
  out[at++] = static_cast<char>(FrameDelimiter);
  return at;
}

// The whole frame of a payload in `out`, which holds MaxFrameBytes(size):
// the payload goes to its end, is enciphered there and stuffed forward.
std::size_t EncodeInto(char* out, std::string_view payload, crypto::Encrypter* cipher) {
  char* staged = out + MaxFrameBytes(payload.size()) - payload.size();
  std::memcpy(staged, payload.data(), payload.size());
  if (cipher != nullptr) cipher->EncryptInPlace({staged, payload.size()});
  return EncodePreparedInto(out, std::string_view(staged, payload.size()), cipher != nullptr);
}

// The 0xF0 form of the command bytes, or empty when compression does not pay.
std::string Compress(std::string_view command) {
  const int sourceSize = static_cast<int>(command.size());
  std::string out(CompressedPrefixBytes + static_cast<std::size_t>(LZ4_compressBound(sourceSize)), '\0');
  const int blockSize =
      LZ4_compress_default(command.data(), out.data() + CompressedPrefixBytes, sourceSize,
                           static_cast<int>(out.size() - CompressedPrefixBytes));
  if (blockSize <= 0 || static_cast<std::size_t>(blockSize) + 1 >= command.size()) return {};
  out[0] = static_cast<char>(CompressedMarker);
  out[1] = static_cast<char>((command.size() >> 8) & 0xFF);
  out[2] = static_cast<char>(command.size() & 0xFF);
  out.resize(CompressedPrefixBytes + static_cast<std::size_t>(blockSize));
  return out;
}

std::string Decompress(std::string_view payload) {
  if (payload.size() < CompressedPrefixBytes) {
    throw FrameError("Compressed frame of " + std::to_string(payload.size()) +
                     " bytes is shorter than its 3-byte prefix");
  }
  payload.remove_prefix(1);
  const uint16_t length = TakeU16(payload);
  if (length == 0) throw FrameError("Compressed frame announces 0 bytes");
  std::string out(length, '\0');
  const int produced = LZ4_decompress_safe(payload.data(), out.data(), static_cast<int>(payload.size()), length);
  if (produced != static_cast<int>(length)) {
    throw FrameError("Compressed block does not decompress to the announced " + std::to_string(length) +
                     " bytes");
  }
  return out;
}

}  // namespace

std::size_t EncodeFrameInto(char* out, std::string_view payload, crypto::Encrypter* cipher) {
  return EncodeInto(out, payload, cipher);
}

std::size_t EncodePreparedFrame(char* out, std::string_view bytes, bool enciphered) {
  return EncodePreparedInto<false>(out, bytes, enciphered);
}

PreparedRun EncodePreparedFrames(std::span<char> out, std::string_view bytes, std::span<const uint32_t> sizes,
                                 bool enciphered, std::size_t allowance) {
  PreparedRun run;
  char* const outEnd = out.data() + out.size();
  const char* in = bytes.data();
  const char* const inEnd = bytes.data() + bytes.size();
  char* to = out.data();
  for (const uint32_t size : sizes) {
    const std::size_t most = MaxFrameBytes(size);
    const auto left = static_cast<std::size_t>(outEnd - to);
    if (left < most) break;
    // With more payload after this one and room to spare, whole vectors can
    // be read and written past its end.
    const bool followed = FrameReadAhead > 0 && static_cast<std::size_t>(inEnd - in) >= size + FrameReadAhead &&
                          left >= most + FrameReadAhead;
    const std::string_view payload(in, size);
    const std::size_t frameBytes = followed ? EncodePreparedInto<true>(to, payload, enciphered)
                                            : EncodePreparedInto<false>(to, payload, enciphered);
    ++run.frames;
    run.frameBytes += frameBytes;
    if (frameBytes > allowance) {
      run.refused = true;
      break;
    }
    allowance -= frameBytes;
    to += frameBytes;
    in += size;
  }
  run.written = static_cast<std::size_t>(to - out.data());
  run.payloadBytes = static_cast<std::size_t>(in - bytes.data());
  return run;
}

std::string Escape(std::string_view payload) {
  std::string out(2 * payload.size(), '\0');
  out.resize(StuffTo(out.data(), payload.data(), payload.size()));
  return out;
}

std::string Unescape(std::string_view frame) {
  std::string out;
  out.reserve(frame.size());
  std::size_t run = 0;
  for (std::size_t at = frame.find(static_cast<char>(EscapeByte)); at != std::string_view::npos;
       at = frame.find(static_cast<char>(EscapeByte), run)) {
    out.append(frame.substr(run, at - run));
    if (at + 1 == frame.size()) return out;  // a trailing escape byte has nothing to modify
    out += static_cast<char>(static_cast<uint8_t>(frame[at + 1]) ^ 0x20);
    run = at + 2;
  }
  out.append(frame.substr(run));
  return out;
}

std::string EncodePayload(int32_t header, std::string_view body) {
  std::string payload;
  payload.reserve(1 + body.size());
  payload += static_cast<char>(header & 0xFF);
  payload.append(body);

  if (body.size() >= CompressionThreshold && payload.size() <= MaxCompressedCommandBytes) {
    std::string compressed = Compress(payload);
    if (!compressed.empty()) payload = std::move(compressed);
  }
  return payload;
}

std::string EncodeFramePayload(std::string_view payload, crypto::Encrypter* cipher) {
  std::string frame(MaxFrameBytes(payload.size()), '\0');
  frame.resize(EncodeInto(frame.data(), payload, cipher));
  return frame;
}

std::string EncodeFrame(int32_t header, std::string_view body, crypto::Encrypter* cipher) {
  return EncodeFramePayload(EncodePayload(header, body), cipher);
}

DecodedFrame DecodeFrame(std::string_view frame, crypto::Encrypter& cipher) {
  if (frame.empty()) throw FrameError("Too short data");
  std::string payload = Unescape(frame);
  if (payload.empty()) throw FrameError("Frame is empty after unstuffing");

  bool enciphered = false;
  if (static_cast<uint8_t>(payload[0]) == EncryptedMarker) {
    if (payload.size() == 1) throw FrameError("Enciphered frame has no payload after its marker");
    payload = cipher.Decrypt(std::string_view(payload).substr(1));
    enciphered = true;
  }
  std::size_t plainFrameBytes = 0;
  if (static_cast<uint8_t>(payload[0]) == CompressedMarker) {
    payload = Decompress(payload);
    // Each 7E and 7D byte would take two.
    plainFrameBytes = payload.size() + (enciphered ? 1 : 0) +
                      static_cast<std::size_t>(std::count_if(payload.begin(), payload.end(), [](char c) {
                        return c == static_cast<char>(FrameDelimiter) || c == static_cast<char>(EscapeByte);
                      }));
  }

  DecodedFrame decoded{static_cast<uint8_t>(payload[0]), payload.substr(1), plainFrameBytes};
  return decoded;
}

}  // namespace kavora::wire
