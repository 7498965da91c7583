#include <kavora/transport/FrameWriter.h>

#include <kavora/transport/WriteQueue.h>
#include <kavora/wire/Frame.h>

#include <string>

namespace kavora::transport {

namespace {

// One prepared frame too big for a chunk's room, queued on its own.
bool AppendLargePreparedFrame(std::string_view bytes, bool enciphered, WriteQueue& queue, std::size_t* frameBytes) {
  std::string frame(wire::MaxFrameBytes(bytes.size()), '\0');
  frame.resize(wire::EncodePreparedFrame(frame.data(), bytes, enciphered));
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
  std::size_t at = 0;
  std::size_t next = 0;
  while (next < sizes.size()) {
    const std::size_t most = wire::MaxFrameBytes(sizes[next]);
    if (most > WriteQueue::ChunkBytes) {
      // Too big for one chunk's room: on its own, behind what is written so far.
      std::size_t frameBytes = 0;
      const bool fits = AppendLargePreparedFrame(bytes.substr(at, sizes[next]), enciphered, queue, &frameBytes);
      ++result.frames;
      result.frameBytes += frameBytes;
      if (!fits) {
        result.refused = true;
        break;
      }
      allowance -= frameBytes;
      result.queuedBytes += frameBytes;
      at += sizes[next];
      ++next;
      continue;
    }
    // As many frames as the chunk's room takes, in one run of the codec.
    const wire::PreparedRun run = wire::EncodePreparedFrames(queue.Room(most), bytes.substr(at),
                                                             sizes.subspan(next), enciphered, allowance);
    if (run.written > 0) queue.Commit(run.written);
    result.frames += run.frames;
    result.frameBytes += run.frameBytes;
    result.queuedBytes += run.written;
    if (run.refused) {
      result.refused = true;
      break;
    }
    allowance -= run.written;
    at += run.payloadBytes;
    next += run.frames;
  }
  return result;
}

AppendedFrames AppendReceiverFrames(std::string_view payloads, std::span<const uint32_t> sizes,
                                    crypto::Encrypter* cipher, bool applied, WriteQueue& queue) {
  if (cipher == nullptr || applied) return AppendPreparedFrames(payloads, sizes, cipher != nullptr, queue);
  // The payloads are shared with other receivers: each is enciphered in its
  // frame's room, not where it lies.
  AppendedFrames result;
  std::size_t at = 0;
  for (const uint32_t size : sizes) {
    std::size_t frameBytes = 0;
    const bool queued = AppendFrame(payloads.substr(at, size), cipher, queue, &frameBytes);
    ++result.frames;
    result.frameBytes += frameBytes;
    if (!queued) {
      result.refused = true;
      break;
    }
    result.queuedBytes += frameBytes;
    at += size;
  }
  return result;
}

}  // namespace kavora::transport
