/*
 * Tests the RSA key that Signature makes: the shape of its public half, and that the Crypto++ PSS
 * verifier accepts what Sign returns and refuses altered input. Checks take the DER text from
 * PublicKeyDer through LoadPublicKey into Verifies, so they rest on the public key alone. The
 * SignatureTest cases share one Signature, made before the first and dropped after the last;
 * SignatureKeys makes two of its own.
 */
#include <kavora/crypto/Signature.h>

#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kavora::crypto;

namespace {

// The standard RSASSA-PSS verifier (no message recovery), so the signatures are
// checked against the plain scheme that peers implement.
using PssVerifier = CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA1>::Verifier;

// BERDecode reads from a Crypto++ queue, not from a string, so the DER bytes are put into one
// first. Bytes that are no key make it throw, which fails the calling test.
CryptoPP::RSA::PublicKey LoadPublicKey(const std::string& der) {
  CryptoPP::ByteQueue queue;
  queue.Put(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
  queue.MessageEnd();
  CryptoPP::RSA::PublicKey key;
  key.BERDecode(queue);
  return key;
}

bool Verifies(const std::string& der, const std::string& message, const std::string& signature) {
  PssVerifier verifier(LoadPublicKey(der));
  return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                                reinterpret_cast<const CryptoPP::byte*>(signature.data()),
                                signature.size());
}

class SignatureTest : public ::testing::Test {
 protected:
  // Key generation is slow: one key for the whole suite.
  static void SetUpTestSuite() { signature_ = std::make_unique<Signature>(); }
  static void TearDownTestSuite() { signature_.reset(); }
  static std::unique_ptr<Signature> signature_;
};

std::unique_ptr<Signature> SignatureTest::signature_;

TEST_F(SignatureTest, PublicKeyIs3072BitsWithExponent17) {
  const CryptoPP::RSA::PublicKey key = LoadPublicKey(signature_->PublicKeyDer());
  EXPECT_EQ(key.GetModulus().BitCount(), 3072u);
  EXPECT_EQ(key.GetPublicExponent(), CryptoPP::Integer(17));
  CryptoPP::AutoSeededRandomPool rng;
  EXPECT_TRUE(key.Validate(rng, 2));
}

TEST_F(SignatureTest, SignaturesVerifyUnderThePublicKey) {
  const std::string der = signature_->PublicKeyDer();
  // The last message holds a zero byte and so needs its length of 3 spelled out; a plain literal
  // would give an empty string, the first case again.
  for (const std::string& message : {std::string(), std::string("key blob"), std::string(384, '\xA5'),
                                    std::string("\0\x01\x02", 3)}) {
    const std::string signed_ = signature_->Sign(message);
    // 3072 bits of modulus make 384 bytes, whatever the message's length.
    EXPECT_EQ(signed_.size(), 384u);
    EXPECT_TRUE(Verifies(der, message, signed_)) << "message of " << message.size() << " bytes";
  }
}

TEST_F(SignatureTest, AlteredMessageOrSignatureFailsToVerify) {
  const std::string der = signature_->PublicKeyDer();
  const std::string message = "the key blob of one connection";
  std::string signed_ = signature_->Sign(message);

  std::string altered = message;
  altered[0] ^= 1;
  EXPECT_FALSE(Verifies(der, altered, signed_));

  // The message is the unaltered one here, so only the flipped bit in byte 200 can cause the
  // refusal.
  signed_[200] ^= 1;
  EXPECT_FALSE(Verifies(der, message, signed_));
}

TEST_F(SignatureTest, SaltMakesEverySignatureDifferent) {
  const std::string message(384, 'x');
  const std::string first = signature_->Sign(message);
  const std::string second = signature_->Sign(message);
  EXPECT_NE(first, second);
  EXPECT_TRUE(Verifies(signature_->PublicKeyDer(), message, second));
}

// Logins are signed on several workers at once with the one key.
TEST_F(SignatureTest, SigningFromSeveralThreadsAtOnceGivesValidSignatures) {
  constexpr int Threads = 4;
  std::vector<std::string> signatures(Threads);
  std::vector<std::thread> threads;
  for (int i = 0; i < Threads; ++i) {
    // i is captured by value because the loop goes on changing it. The vector has its full size
    // beforehand, so each thread writes its own element and nothing moves.
    threads.emplace_back([&, i] { signatures[i] = signature_->Sign("message " + std::to_string(i)); });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < Threads; ++i) {
    EXPECT_TRUE(Verifies(signature_->PublicKeyDer(), "message " + std::to_string(i), signatures[i])) << i;
  }
}

TEST(SignatureKeys, EveryInstanceHasItsOwnKey) {
  const Signature one;
  const Signature two;
  EXPECT_NE(one.PublicKeyDer(), two.PublicKeyDer());
  EXPECT_FALSE(Verifies(two.PublicKeyDer(), "blob", one.Sign("blob")));
}

}  // namespace
