// The receive side of the frame format: the byte stream is cut at every
// delimiter as a session cuts it, each frame is unstuffed and unwrapped (0xF1
// with a fixed key, then 0xF0) and handed to a recording handler. Every frame
// that decodes must survive a re-encoding, plain and enciphered, unchanged,
// one by one and as the send path frames a run of them.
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

// The send path frames the payloads of many commands back to back in one
// run (vector stuffing where more bytes follow); it must give exactly the
// bytes of framing them one by one, plain and enciphered, and a run that
// reaches its allowance must stop before the frame that passes it.
void CheckPreparedRun(const std::vector<Recorded>& commands) {
  std::string payloads;
  std::vector<uint32_t> sizes;
  for (const Recorded& command : commands) {
    if (command.header == kavora::wire::CompressedMarker || command.header == kavora::wire::EncryptedMarker ||
        command.body.size() + 1 > 0xFFFF) {
      continue;
    }
    const std::string payload = kavora::wire::EncodePayload(command.header, command.body);
    payloads += payload;
    sizes.push_back(static_cast<uint32_t>(payload.size()));
  }
  if (sizes.empty()) return;
  for (bool enciphered : {false, true}) {
    Encrypter one(FuzzKeyMaterial());
    Encrypter run(FuzzKeyMaterial());
    std::string expected;
    std::size_t room = 0;
    std::size_t last = 0;
    std::size_t at = 0;
    for (const uint32_t size : sizes) {
      const std::string frame =
          kavora::wire::EncodeFramePayload(std::string_view(payloads).substr(at, size), enciphered ? &one : nullptr);
      expected += frame;
      last = frame.size();
      room += kavora::wire::MaxFrameBytes(size);
      at += size;
    }
    const std::string bytes = enciphered ? run.Encrypt(payloads) : payloads;
    std::string out(room, '\0');
    const auto whole = kavora::wire::EncodePreparedFrames(out, bytes, sizes, enciphered, expected.size());
    FUZZ_CHECK(!whole.refused && whole.frames == sizes.size() && whole.payloadBytes == bytes.size() &&
                   whole.written == expected.size() && out.compare(0, whole.written, expected) == 0,
               "a run of %zu frames (enciphered %d) differs from framing them one by one", sizes.size(), enciphered);
    // One byte short: the last frame is encoded, counted and refused.
    const auto cut = kavora::wire::EncodePreparedFrames(out, bytes, sizes, enciphered, expected.size() - 1);
    FUZZ_CHECK(cut.refused && cut.frames == sizes.size() && cut.frameBytes == whole.frameBytes &&
                   cut.payloadBytes == bytes.size() - sizes.back() && cut.written == expected.size() - last,
               "a run one byte over its allowance wrote %zu of %zu bytes", cut.written, expected.size());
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
  CheckPreparedRun(recorder);
  return 0;
}
