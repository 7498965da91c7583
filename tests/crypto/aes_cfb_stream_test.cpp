#include <kavora/crypto/AesCfbStream.h>
#include <kavora/crypto/Encrypter.h>

#include <cryptopp/aes.h>
#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/modes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kavora::crypto;

namespace {

using Direction = AesCfbStream::Direction;
using Engine = AesCfbStream::Engine;

// The library's own CFB-128 mode: the stream the server produced so far.
template <class Mode>
void KeyReference(Mode& mode, const std::string& key, const std::string& iv) {
  mode.SetKey(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
              CryptoPP::MakeParameters(CryptoPP::Name::IV(),
                                       CryptoPP::ConstByteArrayParameter(
                                           reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size()))(
                  CryptoPP::Name::FeedbackSize(), static_cast<int>(CryptoPP::AES::BLOCKSIZE)));
}

std::string RandomBytes(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Frames of the sizes a relay sees (mostly a dozen bytes, some ending in the
// middle of a block, some longer than several blocks), processed one call per
// frame, half of them in place; the whole stream must equal the reference's.
class AesCfbStreamTest : public ::testing::TestWithParam<Engine> {};

TEST_P(AesCfbStreamTest, StreamEqualsLibraryModeAcrossFramesAndSplitCalls) {
  std::mt19937 random(11);
  for (int round = 0; round < 4; ++round) {
    const std::string key = RandomBytes(random, 16);
    const std::string iv = RandomBytes(random, 16);
    AesCfbStream encrypt(Direction::Encrypt, Bytes(key), Bytes(iv), GetParam());
    AesCfbStream decrypt(Direction::Decrypt, Bytes(key), Bytes(iv), GetParam());
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption referenceEncrypt;
    CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption referenceDecrypt;
    KeyReference(referenceEncrypt, key, iv);
    KeyReference(referenceDecrypt, key, iv);

    std::uniform_int_distribution<int> small(0, 40);
    for (int frame = 0; frame < 500; ++frame) {
      const std::size_t size = frame % 50 == 0 ? 300 + static_cast<std::size_t>(small(random)) : small(random);
      const std::string plain = RandomBytes(random, size);

      std::string expected(size, '\0');
      if (size > 0) referenceEncrypt.ProcessData(Bytes(expected), Bytes(plain), size);
      std::string cipher = plain;
      if (frame % 2 == 0) {
        encrypt.Process(Bytes(cipher), Bytes(cipher), size);
      } else {
        std::string out(size, '\0');
        encrypt.Process(Bytes(plain), Bytes(out), size);
        cipher = out;
      }
      ASSERT_EQ(cipher, expected) << "encrypt, round " << round << ", frame " << frame;

      std::string back(size, '\0');
      decrypt.Process(Bytes(cipher), Bytes(back), size);
      ASSERT_EQ(back, plain) << "decrypt, round " << round << ", frame " << frame;
      // The reference decryptor reads the same stream, so both directions stay
      // checked against the library and not only against each other.
      std::string referenceBack(size, '\0');
      if (size > 0) referenceDecrypt.ProcessData(Bytes(referenceBack), Bytes(cipher), size);
      ASSERT_EQ(back, referenceBack);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AesCfbStreamTest, ::testing::Values(Engine::Best, Engine::Portable),
                         [](const auto& info) { return info.param == Engine::Best ? "Best" : "Portable"; });

TEST(AesCfbStream, BestEngineUsesTheInstructionsWhereTheProcessorHasThem) {
  const std::string key(16, '\x01');
  const std::string iv(16, '\x02');
  AesCfbStream best(Direction::Encrypt, Bytes(key), Bytes(iv));
  AesCfbStream portable(Direction::Encrypt, Bytes(key), Bytes(iv), Engine::Portable);
  EXPECT_EQ(best.UsesAesInstructions(), AesCfbStream::ProcessorHasAes());
  EXPECT_FALSE(portable.UsesAesInstructions());
}

TEST(Encrypter, EncryptInPlaceContinuesTheSameOutgoingStream) {
  std::mt19937 random(5);
  const std::string material = RandomBytes(random, 32);
  Encrypter copying(material);
  Encrypter inPlace(material);
  for (std::size_t size : {13, 3, 16, 29, 1, 200}) {
    const std::string plain = RandomBytes(random, size);
    std::string bytes = plain;
    inPlace.EncryptInPlace(bytes);
    EXPECT_EQ(bytes, copying.Encrypt(plain)) << size;
  }
}

// Sizes a batch sees: empty, inside one block, whole blocks, and anything up
// to a few hundred bytes.
std::size_t RandomJobSize(std::mt19937& random) {
  switch (random() % 4) {
    case 0:
      return random() % 21;
    case 1:
      return AesCfbStream::BlockBytes * (random() % 38);
    default:
      return random() % 601;
  }
}

// Twin streams, one driven by ProcessMany and one by Process, over several
// calls: every call's bytes and the state carried into the next must agree,
// for any mix of directions, engines, prior offsets inside a block and job
// counts below, at and past the interleave width.
TEST(AesCfbStream, ProcessManyEqualsProcessOnEachStream) {
  std::mt19937 random(23);
  constexpr std::size_t Width = AesCfbStream::InterleavedStreams;
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, Width - 1, Width, Width + 1, 3 * Width + 5, std::size_t{61}}) {
    std::vector<std::unique_ptr<AesCfbStream>> many;
    std::vector<std::unique_ptr<AesCfbStream>> single;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = RandomBytes(random, 16);
      const std::string iv = RandomBytes(random, 16);
      const Direction direction = random() % 2 ? Direction::Encrypt : Direction::Decrypt;
      const Engine engine = random() % 5 == 0 ? Engine::Portable : Engine::Best;
      many.push_back(std::make_unique<AesCfbStream>(direction, Bytes(key), Bytes(iv), engine));
      single.push_back(std::make_unique<AesCfbStream>(direction, Bytes(key), Bytes(iv), engine));
      // A prior frame leaves the stream anywhere inside a block.
      const std::string prior = RandomBytes(random, random() % 48);
      std::string scratch(prior.size(), '\0');
      many[i]->Process(Bytes(prior), Bytes(scratch), prior.size());
      single[i]->Process(Bytes(prior), Bytes(scratch), prior.size());
    }
    for (int call = 0; call < 4; ++call) {
      std::vector<std::size_t> order;
      for (std::size_t i = 0; i < count; ++i) {
        if (random() % 6 != 0) order.push_back(i);  // some streams sit a call out
      }
      std::shuffle(order.begin(), order.end(), random);
      std::vector<std::string> inputs;
      std::vector<std::string> outputs;
      std::vector<bool> inPlace;
      for (std::size_t j = 0; j < order.size(); ++j) {
        inputs.push_back(RandomBytes(random, RandomJobSize(random)));
        inPlace.push_back(random() % 2 == 0);
        outputs.push_back(inPlace.back() ? inputs.back() : std::string(inputs.back().size(), '\0'));
      }
      std::vector<AesCfbStream::Job> jobs;
      for (std::size_t j = 0; j < order.size(); ++j) {
        jobs.push_back({many[order[j]].get(), inPlace[j] ? Bytes(outputs[j]) : Bytes(inputs[j]), Bytes(outputs[j]),
                        inputs[j].size()});
      }
      AesCfbStream::ProcessMany(jobs);
      for (std::size_t j = 0; j < order.size(); ++j) {
        std::string expected(inputs[j].size(), '\0');
        single[order[j]]->Process(Bytes(inputs[j]), Bytes(expected), inputs[j].size());
        ASSERT_EQ(outputs[j], expected) << "count " << count << ", call " << call << ", stream " << order[j]
                                        << ", size " << inputs[j].size();
      }
    }
    // The state left behind is the same too.
    for (std::size_t i = 0; i < count; ++i) {
      std::string a = RandomBytes(random, 37);
      std::string b = a;
      many[i]->Process(Bytes(a), Bytes(a), a.size());
      single[i]->Process(Bytes(b), Bytes(b), b.size());
      ASSERT_EQ(a, b) << "count " << count << ", stream " << i;
    }
  }
}

// Past the wrapper's chunk of jobs, with encrypters left inside a block.
TEST(Encrypter, EncryptInPlaceManyEqualsEncryptInPlaceOnEach) {
  std::mt19937 random(31);
  constexpr std::size_t Count = 150;
  std::vector<std::unique_ptr<Encrypter>> many;
  std::vector<std::unique_ptr<Encrypter>> single;
  for (std::size_t i = 0; i < Count; ++i) {
    const std::string material = RandomBytes(random, 32);
    many.push_back(std::make_unique<Encrypter>(material));
    single.push_back(std::make_unique<Encrypter>(material));
    std::string prior = RandomBytes(random, random() % 48);
    std::string twin = prior;
    many[i]->EncryptInPlace(prior);
    single[i]->EncryptInPlace(twin);
  }
  for (int call = 0; call < 2; ++call) {
    std::vector<std::string> bytes;
    for (std::size_t i = 0; i < Count; ++i) bytes.push_back(RandomBytes(random, RandomJobSize(random)));
    std::vector<std::string> expected = bytes;
    std::vector<Encrypter::OutgoingJob> jobs;
    for (std::size_t i = 0; i < Count; ++i) jobs.push_back({many[i].get(), bytes[i]});
    Encrypter::EncryptInPlaceMany(jobs);
    for (std::size_t i = 0; i < Count; ++i) {
      single[i]->EncryptInPlace(expected[i]);
      ASSERT_EQ(bytes[i], expected[i]) << "call " << call << ", encrypter " << i;
    }
  }
}

}  // namespace
