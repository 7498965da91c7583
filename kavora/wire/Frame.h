#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavora::crypto {
class Encrypter;
}  // namespace kavora::crypto

namespace kavora::wire {

inline constexpr uint8_t FrameDelimiter = 0x7E;
inline constexpr uint8_t EscapeByte = 0x7D;
inline constexpr uint8_t CompressedMarker = 0xF0;
inline constexpr uint8_t EncryptedMarker = 0xF1;

// Bodies of this many bytes or more are offered to the compressor.
inline constexpr std::size_t CompressionThreshold = 100;

// A frame that decodes to no command; the text says what was wrong.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Byte stuffing: 7E -> 7D 5E, 7D -> 7D 5D, and back. A 7D at the very end is dropped.
std::string Escape(std::string_view payload);
std::string Unescape(std::string_view frame);

// The complete frame of one command: header byte and body, the 0xF0 layer when
// it pays, the 0xF1 layer when `cipher` is given (advancing its outgoing
// stream), stuffing and the delimiter. Shared by the server and the client.
std::string EncodeFrame(int32_t header, std::string_view body, crypto::Encrypter* cipher);

// EncodeFrame in two steps, so that a frame for many receivers is built once:
// the part they share (header byte and body, in the 0xF0 form when it pays)...
std::string EncodePayload(int32_t header, std::string_view body);
// ...and each receiver's own: the 0xF1 layer when `cipher` is given
// (advancing its stream), stuffing and the delimiter.
std::string EncodeFramePayload(std::string_view payload, crypto::Encrypter* cipher);

// Bytes a frame of a payload of `size` bytes takes at most: the marker, every
// byte stuffed and the delimiter.
constexpr std::size_t MaxFrameBytes(std::size_t size) { return 2 * size + 2; }

// EncodeFramePayload into `out`, which holds MaxFrameBytes(payload.size())
// bytes; returns the bytes written. For writers that own their buffers.
std::size_t EncodeFrameInto(char* out, std::string_view payload, crypto::Encrypter* cipher);

// The frame of payload bytes that already carry their cipher layer when
// `enciphered` (marker, stuffing, delimiter) into `out`, which holds
// MaxFrameBytes(bytes.size()); returns the bytes written.
std::size_t EncodePreparedFrame(char* out, std::string_view bytes, bool enciphered);

// The frames of consecutive prepared payloads, held back to back in `bytes`
// with `sizes` giving each one's length, into `out` one after the other, for
// as long as the next one's MaxFrameBytes fits in what is left of `out`;
// enciphered as EncodePreparedFrame says. A frame whose bytes would pass
// `allowance` (what the writer may still add) is encoded, counted and
// refused, and ends the run; nothing of it counts as written.
struct PreparedRun {
  // Frames encoded, the refused one included, and all their bytes.
  std::size_t frames = 0;
  std::size_t frameBytes = 0;
  // Of those, the bytes written to `out`, and the payload bytes they took.
  std::size_t written = 0;
  std::size_t payloadBytes = 0;
  bool refused = false;
};
PreparedRun EncodePreparedFrames(std::span<char> out, std::string_view bytes, std::span<const uint32_t> sizes,
                                 bool enciphered, std::size_t allowance);

struct DecodedFrame {
  int32_t header;
  std::string body;
  // For a compressed frame, the bytes (stuffed, without the delimiter) the
  // same command would have taken uncompressed; 0 for the others.
  std::size_t plainFrameBytes = 0;
};

// One stuffed frame without its delimiter back to header and body; an 0xF1
// layer goes through `cipher`'s incoming stream. Throws FrameError.
DecodedFrame DecodeFrame(std::string_view frame, crypto::Encrypter& cipher);

}  // namespace kavora::wire
