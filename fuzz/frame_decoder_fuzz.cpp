// The receive side of the frame format: the byte stream is cut at every
// delimiter as a session cuts it, each frame is unstuffed and unwrapped (0xF1
// with a fixed key, then 0xF0) and handed to a recording handler. Every frame
// that decodes must survive a re-encoding, plain and enciphered, unchanged.
#include "FuzzCheck.h"
#include "FuzzKey.h"

#include <kavora/crypto/Encrypter.h>
#include <kavora/wire/Frame.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace kavora::crypto;
using namespace kavora::wire;

namespace {

struct Recorded {
  int32_t header;
  std::string body;
};

void CheckRoundTrip(const Recorded& command) {
  // Only the low byte of a header travels.
  FUZZ_CHECK(command.header >= 0 && command.header <= 255, "header %d", command.header);
  // 240 and 241 are the wire markers: a command with such a header cannot
  // travel, as the receiver takes its header byte for a layer.
  if (command.header == kavora::wire::CompressedMarker || command.header == kavora::wire::EncryptedMarker) return;
  // The 16-bit length of the 0xF0 layer cannot describe more than this.
  if (command.body.size() + 1 > 0xFFFF) return;

  // One stream pair for the whole run: it stays in step as long as every
  // frame enciphered by the one deciphers through the other.
  static Encrypter sender(FuzzKeyMaterial());
  static Encrypter receiver(FuzzKeyMaterial());
  for (bool enciphered : {false, true}) {
    std::string frame = kavora::wire::EncodeFrame(command.header, command.body, enciphered ? &sender : nullptr);
    FUZZ_CHECK(!frame.empty() && static_cast<uint8_t>(frame.back()) == kavora::wire::FrameDelimiter,
               "encoded frame does not end with the delimiter");
    std::string_view inner(frame.data(), frame.size() - 1);
    FUZZ_CHECK(inner.find(static_cast<char>(kavora::wire::FrameDelimiter)) == std::string_view::npos,
               "delimiter inside a stuffed frame");
    kavora::wire::DecodedFrame back = kavora::wire::DecodeFrame(inner, receiver);
    FUZZ_CHECK(back.header == command.header && back.body == command.body,
               "re-encoded frame (enciphered %d) decodes to header %d, %zu bytes instead of header %d, %zu bytes",
               enciphered, back.header, back.body.size(), command.header, command.body.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Stuffing is its own inverse on any bytes.
  std::string stuffed = kavora::wire::Escape(input);
  FUZZ_CHECK(stuffed.find(static_cast<char>(kavora::wire::FrameDelimiter)) == std::string::npos,
             "Escape left a delimiter");
  FUZZ_CHECK(kavora::wire::Unescape(stuffed) == input, "Unescape(Escape(x)) != x");

  // As a session does: everything up to the last delimiter is cut into frames;
  // the rest would wait for the next read. The incoming cipher stream runs on
  // across the frames of one connection.
  Encrypter cipher(FuzzKeyMaterial());
  std::vector<Recorded> recorder;
  std::size_t end = input.rfind(static_cast<char>(kavora::wire::FrameDelimiter));
  if (end == std::string_view::npos) return 0;
  std::size_t start = 0;
  while (start <= end) {
    std::size_t stop = input.find(static_cast<char>(kavora::wire::FrameDelimiter), start);
    std::string_view frame = input.substr(start, stop - start);
    start = stop + 1;
    if (frame.empty()) continue;  // "Too short data" in a session
    try {
      kavora::wire::DecodedFrame decoded = kavora::wire::DecodeFrame(frame, cipher);
      recorder.push_back({decoded.header, std::move(decoded.body)});
    } catch (const kavora::wire::FrameError&) {
      // Not a command; the next frame is still read.
    }
  }
  for (const Recorded& command : recorder) CheckRoundTrip(command);
  return 0;
}
