#pragma once

// The server's frame writer: frames encoded by the wire codec straight into a
// connection's write queue, one at a time or a batch of prepared payloads,
// and AppendReceiverFrames, the one way the send path makes a receiver's
// frames.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavora::crypto {
class Encrypter;
}  // namespace kavora::crypto

namespace kavora::transport {

class WriteQueue;

// The frame of one shared payload (EncodePayload) for one receiver: the 0xF1
// layer when `cipher` is given (advancing its stream), stuffing and the
// delimiter, straight into its queue. False when the queue's limit refuses
// the frame; the stream has advanced all the same, so nothing may follow on
// it. The frame's size goes to `frameBytes` when given, queued or not.
bool AppendFrame(std::string_view payload, crypto::Encrypter* cipher, WriteQueue& queue, std::size_t* frameBytes = nullptr);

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

// The one way the send path makes a receiver's frames: the payloads held
// back to back in `payloads`, `sizes` giving each one's length, in the order
// of its outgoing stream. With `cipher` (null: its frames go plain) its layer
// goes on each payload here, as AppendFrame does, unless `applied`: a pass
// side by side with other receivers' streams (WriteFlusher) has put it on
// them already, and AppendPreparedFrames frames them. Stops at the first
// frame the queue's limit refuses; the stream has advanced over it.
AppendedFrames AppendReceiverFrames(std::string_view payloads, std::span<const uint32_t> sizes,
                                    crypto::Encrypter* cipher, bool applied, WriteQueue& queue);

}  // namespace kavora::transport
