#include <kavora/transport/FrameWriter.h>

#include <kavora/crypto/Encrypter.h>
#include <kavora/transport/WriteQueue.h>
#include <kavora/wire/Frame.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kavora::transport {
namespace {

const std::string Key(32, 'k');

std::string Drain(WriteQueue& queue) {
  std::string out;
  for (const auto& buffer : queue.Buffers()) out.append(static_cast<const char*>(buffer.data()), buffer.size());
  queue.Consume(out.size());
  return out;
}

// Whichever way a receiver's frames come (enciphered here one by one, or
// after the flusher's side-by-side pass, or plain), they are the bytes of
// one EncodeFramePayload per payload on the receiver's stream, and a queue
// limit reached midway keeps the frames before the refused one whole.
TEST(FrameWriter, ReceiverFramesGiveEncodeFramesBytesWhereverTheCipherRuns) {
  std::mt19937 random(3);
  std::vector<std::string> payloads;
  std::string bytes;
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 600; ++i) {
    // A payload beyond a chunk's room, and runs full of bytes to stuff, so
    // that frames straddle chunk ends.
    std::string payload(i == 300 ? WriteQueue::ChunkBytes : random() % 60, '\x7D');
    if (i % 3 != 0) {
      for (char& c : payload) c = static_cast<char>(random());
    }
    bytes += payload;
    sizes.push_back(static_cast<uint32_t>(payload.size()));
    payloads.push_back(std::move(payload));
  }
  struct Case {
    const char* name;
    bool enciphered;
    bool applied;
  };
  for (const Case& c : {Case{"plain", false, false}, Case{"enciphered here", true, false},
                        Case{"enciphered before", true, true}}) {
    SCOPED_TRACE(c.name);
    crypto::Encrypter each(Key);
    std::string expected;
    std::vector<std::size_t> frameEnds;
    for (const std::string& payload : payloads) {
      expected += wire::EncodeFramePayload(payload, c.enciphered ? &each : nullptr);
      frameEnds.push_back(expected.size());
    }
    const auto run = [&](WriteQueue& queue) {
      crypto::Encrypter receiver(Key);
      std::string input = bytes;
      if (c.applied) receiver.EncryptInPlace(input);
      return AppendReceiverFrames(input, sizes, c.enciphered ? &receiver : nullptr, c.applied, queue);
    };

    WriteQueue queue(1 << 20);
    ASSERT_TRUE(queue.Append("head"));
    const AppendedFrames all = run(queue);
    EXPECT_FALSE(all.refused);
    EXPECT_EQ(all.frames, payloads.size());
    EXPECT_EQ(all.frameBytes, expected.size());
    EXPECT_EQ(all.queuedBytes, expected.size());
    EXPECT_EQ(Drain(queue), "head" + expected);

    // A limit inside the 400th frame, past the large one.
    WriteQueue limited(4 + frameEnds[399] - 1);
    ASSERT_TRUE(limited.Append("head"));
    const AppendedFrames cut = run(limited);
    EXPECT_TRUE(cut.refused);
    EXPECT_EQ(cut.frames, 400u);
    EXPECT_EQ(cut.queuedBytes, frameEnds[398]);
    EXPECT_EQ(cut.frameBytes, frameEnds[399]);
    EXPECT_EQ(Drain(limited), "head" + expected.substr(0, frameEnds[398]));
  }
}

}  // namespace
}  // namespace kavora::transport
