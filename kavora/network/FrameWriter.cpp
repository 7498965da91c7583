#include <kavora/network/FrameWriter.h>

#include <kavora/network/WriteQueue.h>
#include <kavora/wire/Frame.h>

#include <string>

namespace kavora::network {

namespace {

// One prepared frame too big for a chunk's room, queued on its own.
bool AppendLargePreparedFrame(std::string_view bytes, bool enciphered, WriteQueue& queue, std::size_t* frameBytes) {
  std::string frame(wire::MaxFrameBytes(bytes.size()), '\0');
  frame.resize(wire::EncodePreparedFrame(frame.data(), bytes, enciphered, false));
  *frameBytes = frame.size();
  return queue.Append(frame);
}

}  // namespace

bool AppendFrame(std::string_view payload, crypto::Encrypter* cipher, WriteQueue& queue, std::size_t* frameBytes) {
  const std::size_t room = wire::MaxFrameBytes(payload.size());
  if (room > WriteQueue::ChunkBytes) {
    const std::string frame = wire::EncodeFramePayload(payload, cipher);
    if (frameBytes != nullptr) *frameBytes = frame.size();
    return queue.Append(frame);
  }
  const std::size_t used = wire::EncodeFrameInto(queue.Reserve(room), payload, cipher);
  if (frameBytes != nullptr) *frameBytes = used;
  return queue.Commit(used);
}

AppendedFrames AppendPreparedFrames(std::string_view bytes, std::span<const uint32_t> sizes, bool enciphered,
                                    WriteQueue& queue) {
  AppendedFrames result;
  std::size_t allowance = queue.Allowance();
  std::span<char> room;
  std::size_t used = 0;
  std::size_t at = 0;
  for (const uint32_t size : sizes) {
    const std::string_view payload = bytes.substr(at, size);
    at += size;
    const std::size_t most = wire::MaxFrameBytes(size);
    std::size_t frameBytes = 0;
    bool fits = true;
    if (most > WriteQueue::ChunkBytes) {
      // Too big for one chunk's room: on its own, behind what is written so far.
      if (used > 0) queue.Commit(used);
      used = 0;
      room = {};
      fits = AppendLargePreparedFrame(payload, enciphered, queue, &frameBytes);
    } else {
      if (room.size() - used < most) {
        if (used > 0) queue.Commit(used);
        room = queue.Room(most);
        used = 0;
      }
      // With more payload after this one and room to spare, whole vectors can
      // be read and written past its end.
      const bool followed =
          wire::FrameReadAhead > 0 && at + wire::FrameReadAhead <= bytes.size() && room.size() - used >= most + wire::FrameReadAhead;
      char* out = room.data() + used;
      frameBytes = wire::EncodePreparedFrame(out, payload, enciphered, followed);
      fits = frameBytes <= allowance;
      if (fits) used += frameBytes;
    }
    ++result.frames;
    result.frameBytes += frameBytes;
    if (!fits) {
      result.refused = true;
      break;
    }
    allowance -= frameBytes;
    result.queuedBytes += frameBytes;
  }
  if (used > 0) queue.Commit(used);
  return result;
}

}  // namespace kavora::network
