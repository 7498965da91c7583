#include "network/Frame.h"

#include "crypto/Encrypter.h"
#include "network/Encoding.h"
#include "network/WriteQueue.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace network {

namespace {

// The 0xF0 prefix carries the uncompressed length in 16 bits.
constexpr std::size_t MaxCompressedCommandBytes = std::numeric_limits<uint16_t>::max();
constexpr std::size_t CompressedPrefixBytes = 3;

bool NeedsEscape(char c) {
  auto b = static_cast<uint8_t>(c);
  return b == FrameDelimiter || b == EscapeByte;
}

// Stuffs `size` bytes from `in` to `out` and returns the bytes written. `out`
// may lie before `in` in one buffer when there are at least `size` + 1 bytes
// between them: every byte is read before its place is written.
std::size_t StuffTo(char* out, const char* in, std::size_t size) {
  char* to = out;
  const char* end = in + size;
  // Copy runs of ordinary bytes whole; most payloads have few bytes to stuff.
  while (in != end) {
    const char* special = std::find_if(in, end, NeedsEscape);
    const auto run = static_cast<std::size_t>(special - in);
    std::memmove(to, in, run);
    to += run;
    in = special;
    if (in == end) break;
    const char escaped = static_cast<char>(static_cast<uint8_t>(*in++) ^ 0x20);
    *to++ = static_cast<char>(EscapeByte);
    *to++ = escaped;
  }
  return static_cast<std::size_t>(to - out);
}

// The frame of payload bytes that already carry their cipher layer when
// `enciphered`; `out` holds MaxFrameBytes(size).
std::size_t EncodePreparedInto(char* out, std::string_view bytes, bool enciphered) {
  std::size_t at = 0;
  // The marker never needs stuffing.
  if (enciphered) out[at++] = static_cast<char>(EncryptedMarker);
  at += StuffTo(out + at, bytes.data(), bytes.size());
  out[at++] = static_cast<char>(FrameDelimiter);
  return at;
}

// The whole frame of a payload in `out`, which holds MaxFrameBytes(size):
// the payload goes to its end, is enciphered there and stuffed forward.
std::size_t EncodeInto(char* out, std::string_view payload, Encrypter* cipher) {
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

std::string EncodeFramePayload(std::string_view payload, Encrypter* cipher) {
  std::string frame(MaxFrameBytes(payload.size()), '\0');
  frame.resize(EncodeInto(frame.data(), payload, cipher));
  return frame;
}

std::string EncodeFrame(int32_t header, std::string_view body, Encrypter* cipher) {
  return EncodeFramePayload(EncodePayload(header, body), cipher);
}

bool AppendFrame(std::string_view payload, Encrypter* cipher, WriteQueue& queue, std::size_t* frameBytes) {
  const std::size_t room = MaxFrameBytes(payload.size());
  if (room > WriteQueue::ChunkBytes) {
    const std::string frame = EncodeFramePayload(payload, cipher);
    if (frameBytes != nullptr) *frameBytes = frame.size();
    return queue.Append(frame);
  }
  const std::size_t used = EncodeInto(queue.Reserve(room), payload, cipher);
  if (frameBytes != nullptr) *frameBytes = used;
  return queue.Commit(used);
}

bool AppendPreparedFrame(std::string_view bytes, bool enciphered, WriteQueue& queue, std::size_t* frameBytes) {
  const std::size_t room = MaxFrameBytes(bytes.size());
  if (room > WriteQueue::ChunkBytes) {
    std::string frame(room, '\0');
    frame.resize(EncodePreparedInto(frame.data(), bytes, enciphered));
    if (frameBytes != nullptr) *frameBytes = frame.size();
    return queue.Append(frame);
  }
  const std::size_t used = EncodePreparedInto(queue.Reserve(room), bytes, enciphered);
  if (frameBytes != nullptr) *frameBytes = used;
  return queue.Commit(used);
}

DecodedFrame DecodeFrame(std::string_view frame, Encrypter& cipher) {
  if (frame.empty()) throw FrameError("Too short data");
  std::string payload = Unescape(frame);
  if (payload.empty()) throw FrameError("Frame is empty after unstuffing");

  if (static_cast<uint8_t>(payload[0]) == EncryptedMarker) {
    if (payload.size() == 1) throw FrameError("Enciphered frame has no payload after its marker");
    payload = cipher.Decrypt(std::string_view(payload).substr(1));
  }
  if (static_cast<uint8_t>(payload[0]) == CompressedMarker) {
    payload = Decompress(payload);
  }

  DecodedFrame decoded{static_cast<uint8_t>(payload[0]), payload.substr(1)};
  return decoded;
}

}  // namespace network
