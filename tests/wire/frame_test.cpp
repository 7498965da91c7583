#include <kavora/crypto/Encrypter.h>
#include <kavora/transport/FrameWriter.h>
#include <kavora/wire/Frame.h>
#include <kavora/transport/WriteQueue.h>

#include "support/Bytes.h"

#include <gtest/gtest.h>

#include <lz4.h>

#include <random>
#include <vector>
#include <string>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;

namespace kavora::wire {
namespace {

std::string RandomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// The frame without its delimiter, checking that the delimiter is there and
// occurs nowhere else.
std::string StripDelimiter(const std::string& frame) {
  EXPECT_FALSE(frame.empty());
  EXPECT_EQ(frame.back(), '\x7E');
  EXPECT_EQ(frame.find('\x7E'), frame.size() - 1);
  return frame.substr(0, frame.size() - 1);
}

const std::string Key(32, 'k');

TEST(Stuffing, EscapeAndUnescape) {
  struct Case {
    std::string plain;
    std::string stuffed;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {Bytes({0x7E}), Bytes({0x7D, 0x5E})},
      {Bytes({0x7D}), Bytes({0x7D, 0x5D})},
      {Bytes({0x01, 0x7E, 0x7D, 0x7E, 0x02}), Bytes({0x01, 0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x5E, 0x02})},
      {Bytes({0x5E, 0x5D, 0x20}), Bytes({0x5E, 0x5D, 0x20})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escape(c.plain), c.stuffed);
    EXPECT_EQ(Unescape(c.stuffed), c.plain);
  }
}

TEST(Stuffing, UnescapeDropsATrailingEscapeAndXorsAnyEscapedByte) {
  EXPECT_EQ(Unescape(Bytes({0x41, 0x7D})), "A");
  EXPECT_EQ(Unescape(Bytes({0x7D})), "");
  EXPECT_EQ(Unescape(Bytes({0x7D, 0x61})), "A");  // 0x61 ^ 0x20
}

TEST(Frame, PlainFrameBytes) {
  EXPECT_EQ(EncodeFrame(10, "", nullptr), Bytes({0x0A, 0x7E}));
  EXPECT_EQ(EncodeFrame(0x7E, Bytes({0x7D, 0x00}), nullptr), Bytes({0x7D, 0x5E, 0x7D, 0x5D, 0x00, 0x7E}));
  // Only the header's low byte travels.
  EXPECT_EQ(EncodeFrame(0x105, "x", nullptr), Bytes({0x05, 'x', 0x7E}));
}

TEST(Frame, CompressionThresholdAndPrefix) {
  // 99 bytes are never offered to the compressor, however well they compress.
  const std::string frame99 = StripDelimiter(EncodeFrame(7, std::string(99, 'a'), nullptr));
  EXPECT_EQ(frame99, '\x07' + std::string(99, 'a'));

  const std::string payload = Unescape(StripDelimiter(EncodeFrame(7, std::string(100, 'a'), nullptr)));
  ASSERT_GE(payload.size(), 4u);
  EXPECT_EQ(payload.substr(0, 3), Bytes({0xF0, 0x00, 0x65}));
  std::string restored(101, '\0');
  ASSERT_EQ(LZ4_decompress_safe(payload.data() + 3, restored.data(), static_cast<int>(payload.size() - 3), 101),
            101);
  EXPECT_EQ(restored, '\x07' + std::string(100, 'a'));
}

TEST(Frame, CompressionKeptOnlyWhenItPays) {
  // Random bytes do not compress: the command goes out as it is.
  const std::string body = RandomBytes(300);
  EXPECT_EQ(Unescape(StripDelimiter(EncodeFrame(9, body, nullptr))), '\x09' + body);
}

TEST(Frame, RoundTripsAcrossLayersAndSizes) {
  struct Case {
    const char* name;
    std::string body;
    bool enciphered;
    bool compressed;
  };
  const Case cases[] = {
      {"empty", "", false, false},
      {"stuffed bytes", Bytes({0x7E, 0x7D, 0x7E, 0xF0, 0xF1}), false, false},
      {"compressible", std::string(5000, '\x7E'), false, true},
      {"incompressible", RandomBytes(5000), false, false},
      {"over 16-bit length", std::string(70000, 'z'), false, false},
      {"enciphered short", "hello", true, false},
      {"enciphered compressed", std::string(1000, '\x7D'), true, true},
      {"enciphered random", RandomBytes(1024, 2), true, false},
  };
  Encrypter sender(Key);
  Encrypter receiver(Key);
  Encrypter peek(Key);  // follows the sender to look inside the cipher layer
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = StripDelimiter(EncodeFrame(20, c.body, c.enciphered ? &sender : nullptr));
    std::string payload = Unescape(frame);
    if (c.enciphered) {
      ASSERT_EQ(static_cast<uint8_t>(payload[0]), EncryptedMarker);
      payload = peek.Decrypt(payload.substr(1));
    }
    EXPECT_EQ(static_cast<uint8_t>(payload[0]) == CompressedMarker, c.compressed);

    const DecodedFrame decoded = DecodeFrame(frame, receiver);
    EXPECT_EQ(decoded.header, 20);
    EXPECT_EQ(decoded.body, c.body);
  }
}

TEST(Frame, MarkerHeadersAreNotDecodedTwice) {
  // A compressed payload whose command starts with F1 or F0: each layer is
  // removed once, so the header stays a plain byte.
  Encrypter sender(Key);
  Encrypter receiver(Key);
  for (int header : {0xF0, 0xF1}) {
    const std::string frame = StripDelimiter(EncodeFrame(header, std::string(200, 'q'), &sender));
    const DecodedFrame decoded = DecodeFrame(frame, receiver);
    EXPECT_EQ(decoded.header, header);
    EXPECT_EQ(decoded.body, std::string(200, 'q'));
  }
}

TEST(Frame, UndecodableFramesThrowNamingTheFault) {
  std::string block(64, '\0');
  const std::string five = "hello";
  block.resize(static_cast<std::size_t>(
      LZ4_compress_default(five.data(), block.data(), 5, static_cast<int>(block.size()))));

  // Frames as on the wire; none of these bytes needs stuffing.
  struct Case {
    const char* name;
    std::string frame;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", "Too short data"},
      {"only an escape", Bytes({0x7D}), "empty after unstuffing"},
      {"lone cipher marker", Bytes({0xF1}), "no payload"},
      {"marker only", Bytes({0xF0}), "shorter than its 3-byte prefix"},
      {"prefix cut", Bytes({0xF0, 0x00}), "shorter than its 3-byte prefix"},
      {"no block", Bytes({0xF0, 0x00, 0x05}), "announced 5 bytes"},
      {"zero length", Bytes({0xF0, 0x00, 0x00}) + block, "announces 0 bytes"},
      {"announced longer", Bytes({0xF0, 0x00, 0x0A}) + block, "announced 10 bytes"},
      {"announced shorter", Bytes({0xF0, 0x00, 0x03}) + block, "announced 3 bytes"},
      {"garbage block", Bytes({0xF0, 0x00, 0x10, 0xFF, 0xFF, 0xFF, 0xFF}), "announced 16 bytes"},
  };
  Encrypter cipher(Key);
  for (const auto& c : cases) {
    try {
      DecodeFrame(c.frame, cipher);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const FrameError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // The valid block itself decodes, so the failures above are the prefix's.
  EXPECT_EQ(DecodeFrame(Escape(Bytes({0xF0, 0x00, 0x05}) + block), cipher).body, "ello");
}

// Everything a write queue holds, in order.
std::string Drain(transport::WriteQueue& queue) {
  std::string out;
  for (const auto& buffer : queue.Buffers()) out.append(static_cast<const char*>(buffer.data()), buffer.size());
  queue.Consume(out.size());
  return out;
}

// Stuffing written out byte by byte, independent of the encoder's runs.
std::string StuffedFrame(const std::string& payload, bool enciphered) {
  std::string frame = enciphered ? std::string(1, '\xF1') : std::string();
  for (char c : payload) {
    if (c == '\x7E' || c == '\x7D') {
      frame += '\x7D';
      frame += static_cast<char>(c ^ 0x20);
    } else {
      frame += c;
    }
  }
  return frame + '\x7E';
}

// One payload built for many receivers, each with its own cipher stream, must
// give every receiver the bytes EncodeFrame would have given it, frame after
// frame (the streams go on across frames), in the queue and as a string.
TEST(Frame, SharedPayloadGivesEachReceiverEncodeFramesBytes) {
  const struct {
    const char* name;
    int32_t header;
    std::string body;
  } frames[] = {
      {"plain", 6, RandomBytes(12, 3)},
      {"stuffed", 0x7E, Bytes({0x7E, 0x7D, 0x7E, 0x7D, 0x7E, 0x7D})},
      {"compressed", 20, std::string(400, 'a')},
      {"incompressible", 20, RandomBytes(300, 4)},
      {"larger than a queue chunk", 21, RandomBytes(transport::WriteQueue::ChunkBytes, 5)},
      {"empty body", 9, ""},
  };
  Encrypter viaQueue(Key);
  Encrypter viaString(Key);
  Encrypter viaEncodeFrame(Key);
  Encrypter reference(Key);
  transport::WriteQueue queue(1 << 20);
  for (const auto& frame : frames) {
    const std::string payload = EncodePayload(frame.header, frame.body);
    for (Encrypter* cipher : {static_cast<Encrypter*>(nullptr), &viaQueue}) {
      Encrypter* stringCipher = cipher ? &viaString : nullptr;
      Encrypter* frameCipher = cipher ? &viaEncodeFrame : nullptr;
      const std::string expected = EncodeFrame(frame.header, frame.body, frameCipher);
      ASSERT_TRUE(transport::AppendFrame(payload, cipher, queue));
      EXPECT_EQ(Drain(queue), expected) << frame.name << (cipher ? " enciphered" : "");
      EXPECT_EQ(EncodeFramePayload(payload, stringCipher), expected) << frame.name;
      EXPECT_EQ(expected, StuffedFrame(cipher ? reference.Encrypt(payload) : payload, cipher != nullptr))
          << frame.name;
    }
  }
  EXPECT_EQ(EncodePayload(20, std::string(400, 'a')).substr(0, 3), Bytes({0xF0, 0x01, 0x91}));
}

// Many payloads to one receiver, enciphered in one pass and written chunk by
// chunk, give the bytes of one EncodeFrame per payload; with the queue's limit
// reached midway, the frames before the refused one are queued whole and
// nothing after it.
TEST(Frame, PayloadsPreparedTogetherGiveEncodeFramesBytes) {
  std::mt19937 random(9);
  std::vector<std::string> payloads;
  for (int i = 0; i < 3000; ++i) {
    const std::size_t size = i == 1500 ? transport::WriteQueue::ChunkBytes : random() % 40;
    // Every fourth payload full of bytes to stuff, so frames straddle chunk ends.
    payloads.push_back(i % 4 == 0 ? std::string(size, '\x7E') : RandomBytes(size, static_cast<unsigned>(i)));
  }
  for (const bool enciphered : {false, true}) {
    SCOPED_TRACE(enciphered ? "enciphered" : "plain");
    Encrypter together(Key);
    Encrypter each(Key);
    std::string bytes;
    std::vector<uint32_t> sizes;
    std::string expected;
    std::vector<std::size_t> frameSizes;
    for (const std::string& payload : payloads) {
      bytes += payload;
      sizes.push_back(static_cast<uint32_t>(payload.size()));
      const std::string frame = EncodeFramePayload(payload, enciphered ? &each : nullptr);
      frameSizes.push_back(frame.size());
      expected += frame;
    }
    if (enciphered) together.EncryptInPlace(bytes);

    transport::WriteQueue queue(1 << 20);
    ASSERT_TRUE(queue.Append("head"));
    const transport::AppendedFrames all = transport::AppendPreparedFrames(bytes, sizes, enciphered, queue);
    EXPECT_FALSE(all.refused);
    EXPECT_EQ(all.frames, payloads.size());
    EXPECT_EQ(all.frameBytes, expected.size());
    EXPECT_EQ(all.queuedBytes, expected.size());
    EXPECT_EQ(Drain(queue), "head" + expected);

    // A limit that falls inside the 1000th frame.
    std::size_t before = 0;
    for (std::size_t i = 0; i < 999; ++i) before += frameSizes[i];
    const std::string firstFrames = expected.substr(0, before);
    const std::size_t frame1000 = frameSizes[999];
    transport::WriteQueue limited(4 + before + frame1000 - 1);
    ASSERT_TRUE(limited.Append("head"));
    const transport::AppendedFrames cut = transport::AppendPreparedFrames(bytes, sizes, enciphered, limited);
    EXPECT_TRUE(cut.refused);
    EXPECT_EQ(cut.frames, 1000u);
    EXPECT_EQ(cut.queuedBytes, before);
    EXPECT_EQ(cut.frameBytes, before + frame1000);
    EXPECT_EQ(Drain(limited), "head" + firstFrames);
  }
}

TEST(Frame, AppendFrameRefusedPastTheQueueLimitQueuesNothing) {
  transport::WriteQueue queue(10);
  ASSERT_TRUE(queue.Append("12345"));
  const std::string payload = EncodePayload(6, RandomBytes(12, 6));
  EXPECT_FALSE(transport::AppendFrame(payload, nullptr, queue));
  EXPECT_FALSE(transport::AppendFrame(EncodePayload(6, RandomBytes(transport::WriteQueue::ChunkBytes, 7)), nullptr, queue));
  EXPECT_EQ(Drain(queue), "12345");
}

}  // namespace
}  // namespace kavora::wire
