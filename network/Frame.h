#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

class Encrypter;

namespace network {

class WriteQueue;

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
std::string EncodeFrame(int32_t header, std::string_view body, Encrypter* cipher);

// EncodeFrame in two steps, so that a frame for many receivers is built once:
// the part they share (header byte and body, in the 0xF0 form when it pays)...
std::string EncodePayload(int32_t header, std::string_view body);
// ...and each receiver's own: the 0xF1 layer when `cipher` is given
// (advancing its stream), stuffing and the delimiter, as a string or straight
// into its write queue. False when the queue's limit refuses the frame; the
// stream has advanced all the same, so nothing may follow on it. The frame's
// size goes to `frameBytes` when given, queued or not.
std::string EncodeFramePayload(std::string_view payload, Encrypter* cipher);
bool AppendFrame(std::string_view payload, Encrypter* cipher, WriteQueue& queue, std::size_t* frameBytes = nullptr);

// The frames of consecutive payloads held back to back in `bytes`, `sizes`
// giving each one's length, whose cipher layer is already applied when
// `enciphered` (so that many frames to one receiver are enciphered in one
// pass): marker, stuffing and delimiter, written into the queue chunk by
// chunk. Stops at the first frame the queue's limit refuses.
struct AppendedFrames {
  // Frames encoded, the refused one included, and all their bytes.
  std::size_t frames = 0;
  std::size_t frameBytes = 0;
  // Of those, the bytes queued.
  std::size_t queuedBytes = 0;
  bool refused = false;
};
AppendedFrames AppendPreparedFrames(std::string_view bytes, std::span<const uint32_t> sizes, bool enciphered,
                                    WriteQueue& queue);

// Bytes a frame of a payload of `size` bytes takes at most: the marker, every
// byte stuffed and the delimiter.
constexpr std::size_t MaxFrameBytes(std::size_t size) { return 2 * size + 2; }

struct DecodedFrame {
  int32_t header;
  std::string body;
  // For a compressed frame, the bytes (stuffed, without the delimiter) the
  // same command would have taken uncompressed; 0 for the others.
  std::size_t plainFrameBytes = 0;
};

// One stuffed frame without its delimiter back to header and body; an 0xF1
// layer goes through `cipher`'s incoming stream. Throws FrameError.
DecodedFrame DecodeFrame(std::string_view frame, Encrypter& cipher);

}  // namespace network
