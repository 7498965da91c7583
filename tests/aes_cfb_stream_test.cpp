/*
 * Compares AesCfbStream and Encrypter with independent results on the same bytes. The
 * parameterized test runs both engines against Crypto++'s CFB mode with one key and initialization
 * vector, frame by frame, and also decrypts what it encrypted. The cipher state carries over from
 * call to call, so all streams must be given the same frames in the same order. Two smaller tests
 * cover the choice of engine and encryption in place.
 */
#include "crypto/AesCfbStream.h"
#include "crypto/Encrypter.h"

#include <cryptopp/aes.h>
#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/modes.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Direction = AesCfbStream::Direction;
using Engine = AesCfbStream::Engine;

// The library's own CFB-128 mode: the stream the server produced so far.
template <class Mode>
void KeyReference(Mode& mode, const std::string& key, const std::string& iv) {
  // The feedback size is set to the 16-byte block, so a whole block of ciphertext feeds the next
  // step.
  mode.SetKey(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
              CryptoPP::MakeParameters(CryptoPP::Name::IV(),
                                       CryptoPP::ConstByteArrayParameter(
                                           reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size()))(
                  CryptoPP::Name::FeedbackSize(), static_cast<int>(CryptoPP::AES::BLOCKSIZE)));
}

std::string RandomBytes(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  // The cast keeps the low byte of each draw. The generators have fixed seeds, so a failure comes
  // back with the same bytes.
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Two overloads: a const string gives a read-only pointer, and a buffer to be filled gives a
// writable one.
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
    // The streams live for all 500 frames of a round, which is what tests the position kept inside
    // a block between calls.
    AesCfbStream encrypt(Direction::Encrypt, Bytes(key), Bytes(iv), GetParam());
    AesCfbStream decrypt(Direction::Decrypt, Bytes(key), Bytes(iv), GetParam());
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption referenceEncrypt;
    CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption referenceDecrypt;
    KeyReference(referenceEncrypt, key, iv);
    KeyReference(referenceDecrypt, key, iv);

    std::uniform_int_distribution<int> small(0, 40);
    for (int frame = 0; frame < 500; ++frame) {
      // Frames 0, 50, 100 and so on are 300 to 340 bytes long, more than 18 blocks; the others
      // have 0 to 40 bytes.
      const std::size_t size = frame % 50 == 0 ? 300 + static_cast<std::size_t>(small(random)) : small(random);
      const std::string plain = RandomBytes(random, size);

      std::string expected(size, '\0');
      // An empty frame is kept from the library but still passed to Process, which must accept
      // size 0 without moving its stream.
      if (size > 0) referenceEncrypt.ProcessData(Bytes(expected), Bytes(plain), size);
      std::string cipher = plain;
      // Even frames use one buffer for input and output. The long frames all have even numbers, so
      // they are encrypted in place; odd frames write to a second buffer.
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

// The lambda puts the engine's name into the test name, so a failure tells which one broke.
INSTANTIATE_TEST_SUITE_P(Engines, AesCfbStreamTest, ::testing::Values(Engine::Best, Engine::Portable),
                         [](const auto& info) { return info.param == Engine::Best ? "Best" : "Portable"; });

// The first stream leaves out the engine argument, so this also fixes the default: instructions
// where the processor has them. Portable must not use them even there.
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
  // 13 and 3 bytes fill one block together and 16 fills another. After 29 and 1 the stream stands
  // at byte 62, 14 bytes into a block, so the 200-byte text begins in the middle of one.
  for (std::size_t size : {13, 3, 16, 29, 1, 200}) {
    const std::string plain = RandomBytes(random, size);
    std::string bytes = plain;
    inPlace.EncryptInPlace(bytes);
    EXPECT_EQ(bytes, copying.Encrypt(plain)) << size;
  }
}

}  // namespace
