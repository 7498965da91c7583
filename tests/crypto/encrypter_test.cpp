#include <kavora/crypto/DigestText.h>
#include <kavora/crypto/Encrypter.h>
#include <kavora/crypto/KeySealer.h>

#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kavora::crypto;

namespace {

std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// A recipient key pair made by the test; 2048 bits keeps the tests quick.
struct Recipient {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey privateKey;
  std::string publicDer;

  explicit Recipient(unsigned bits = 2048) {
    privateKey.Initialize(rng, bits, 17);
    CryptoPP::RSA::PublicKey publicKey(privateKey);
    CryptoPP::StringSink sink(publicDer);
    publicKey.Save(sink);
  }

  // The 32 bytes inside the blob, or "<invalid>" when this key cannot open it.
  std::string Open(const std::string& blob) {
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Decryptor decryptor(privateKey);
    if (blob.size() != decryptor.FixedCiphertextLength()) return "<invalid>";
    std::string plain(decryptor.MaxPlaintextLength(blob.size()), '\0');
    auto result = decryptor.Decrypt(rng, reinterpret_cast<const CryptoPP::byte*>(blob.data()), blob.size(),
                                    reinterpret_cast<CryptoPP::byte*>(plain.data()));
    if (!result.isValidCoding) return "<invalid>";
    plain.resize(result.messageLength);
    return plain;
  }
};

// NIST SP 800-38A F.3.13, CFB128-AES128: catches a feedback size other than
// the full block as well as a wrong key/IV split.
const std::string NistKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string NistIv = FromHex("000102030405060708090a0b0c0d0e0f");
const std::string NistPlain = FromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::string NistCipher = FromHex(
    "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
    "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");

TEST(Encrypter, MatchesCfb128KnownAnswerInBothDirections) {
  Encrypter cipher(NistKey + NistIv);
  EXPECT_EQ(cipher.KeyMaterial(), NistKey + NistIv);
  EXPECT_EQ(cipher.Encrypt(NistPlain), NistCipher);
  EXPECT_EQ(cipher.Decrypt(NistCipher), NistPlain);
}

TEST(Encrypter, StreamContinuesAcrossCallsMidBlock) {
  // Each row splits the same 64 bytes differently; all must give the one-call result.
  const std::vector<std::vector<std::size_t>> splits = {
      {1, 1, 62}, {15, 2, 47}, {16, 16, 32}, {7, 0, 30, 27}, {33, 31}, {63, 1}};
  for (const auto& split : splits) {
    Encrypter encrypt(NistKey + NistIv);
    Encrypter decrypt(NistKey + NistIv);
    std::string cipherText;
    std::string plainText;
    std::size_t offset = 0;
    for (std::size_t n : split) {
      std::string piece = encrypt.Encrypt(std::string_view(NistPlain).substr(offset, n));
      EXPECT_EQ(piece.size(), n);
      plainText += decrypt.Decrypt(piece);
      cipherText += piece;
      offset += n;
    }
    EXPECT_EQ(cipherText, NistCipher) << "split starting " << split[0];
    EXPECT_EQ(plainText, NistPlain) << "split starting " << split[0];
  }
}

TEST(Encrypter, EmptyInputDoesNotAdvanceTheStream) {
  Encrypter cipher(NistKey + NistIv);
  EXPECT_EQ(cipher.Encrypt(""), "");
  EXPECT_EQ(cipher.Decrypt(""), "");
  EXPECT_EQ(cipher.Encrypt(NistPlain), NistCipher);
}

TEST(Encrypter, PeerDecipheringOnlyWorksInOrder) {
  Encrypter server;
  Encrypter inOrder(server.KeyMaterial());
  Encrypter skipping(server.KeyMaterial());
  const std::string first = server.Encrypt("first frame");
  const std::string second = server.Encrypt("second frame");
  EXPECT_EQ(inOrder.Decrypt(first), "first frame");
  EXPECT_EQ(inOrder.Decrypt(second), "second frame");
  EXPECT_NE(skipping.Decrypt(second), "second frame");
}

TEST(Encrypter, FreshKeyMaterialPerInstance) {
  Encrypter a;
  Encrypter b;
  EXPECT_EQ(a.KeyMaterial().size(), 32u);
  EXPECT_NE(a.KeyMaterial(), b.KeyMaterial());
  EXPECT_THROW(Encrypter(std::string(31, 'k')), std::invalid_argument);
}

TEST(Encrypter, KeyBlobOpensToKeyMaterialAndIsRandomized) {
  Recipient recipient;
  Encrypter cipher;
  cipher.LoadPeerKey(recipient.publicDer);
  const std::string blob1 = cipher.MakeKeyBlob();
  const std::string blob2 = cipher.MakeKeyBlob();
  EXPECT_EQ(blob1.size(), 256u);
  EXPECT_NE(blob1, blob2);
  EXPECT_EQ(recipient.Open(blob1), cipher.KeyMaterial());
  EXPECT_EQ(recipient.Open(blob2), cipher.KeyMaterial());

  // An empty key changes nothing.
  cipher.LoadPeerKey("");
  EXPECT_EQ(recipient.Open(cipher.MakeKeyBlob()), cipher.KeyMaterial());
}

TEST(Encrypter, WithoutPeerKeyBlobGoesToOwnStandInKey) {
  Recipient recipient;
  Encrypter cipher;
  cipher.LoadPeerKey("");
  const std::string blob = cipher.MakeKeyBlob();
  EXPECT_EQ(blob.size(), 384u);  // a 3072-bit modulus
  EXPECT_EQ(recipient.Open(blob), "<invalid>");
  // The stand-in key is made once and kept.
  EXPECT_EQ(cipher.MakeKeyBlob().size(), 384u);
}

// A sealer is what a worker gets: it outlives its Encrypter, and several seal
// at once, the stand-in key's first use included.
TEST(Encrypter, SealersWorkOnOtherThreadsAfterTheirEncrypterIsGone) {
  Recipient recipient;
  std::string material;
  std::vector<KeySealer> sealers;
  {
    Encrypter cipher;
    material = cipher.KeyMaterial();
    cipher.LoadPeerKey(recipient.publicDer);
    sealers.push_back(cipher.Sealer());
    Encrypter keyless;
    sealers.push_back(keyless.Sealer());
    sealers.push_back(keyless.Sealer());
  }
  std::vector<std::string> blobs(sealers.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealers.size(); ++i) {
    threads.emplace_back([&, i] { blobs[i] = sealers[i].Seal(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(recipient.Open(blobs[0]), material);
  EXPECT_EQ(blobs[1].size(), 384u);
  EXPECT_EQ(blobs[2].size(), 384u);
  EXPECT_NE(blobs[1], blobs[2]);
}

// A public key's DER from a modulus and an exponent.
std::string KeyDer(const CryptoPP::Integer& modulus, const CryptoPP::Integer& exponent) {
  CryptoPP::RSA::PublicKey key;
  key.Initialize(modulus, exponent);
  std::string der;
  CryptoPP::StringSink sink(der);
  key.Save(sink);
  return der;
}

// Unusable keys: each is refused by LoadPeerKey, on the loop and before any
// user is made for it, and the key loaded before stays.
TEST(Encrypter, UnusablePeerKeysAreRefusedAndKeepThePreviousKey) {
  Recipient recipient;
  Recipient small(512);
  const CryptoPP::Integer& n = recipient.privateKey.GetModulus();
  std::string ecDer;
  {
    CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA256>::PrivateKey ec;
    ec.Initialize(recipient.rng, CryptoPP::ASN1::secp256r1());
    CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA256>::PublicKey ecPublic;
    ec.MakePublicKey(ecPublic);
    CryptoPP::StringSink sink(ecDer);
    ecPublic.Save(sink);
  }
  struct Case {
    const char* what;
    std::string der;
    bool decodes;  // loads as an RSA key, refused for its use
  };
  const std::vector<Case> cases = {
      {"not a key", "not a key", false},
      {"truncated", recipient.publicDer.substr(0, recipient.publicDer.size() - 5), false},
      {"not RSA (an EC key)", ecDer, false},
      // Far beyond any real key: the blob would cost seconds on the network thread.
      {"200-bit exponent", KeyDer(n, (CryptoPP::Integer::One() << 200) + 1), true},
      // OAEP-SHA1 under a 512-bit modulus carries at most 22 bytes of the 32.
      {"512-bit modulus", small.publicDer, true},
      {"even exponent", KeyDer(n, 65536), true},
      {"exponent 1", KeyDer(n, 1), true},
      {"exponent 0", KeyDer(n, 0), true},
  };
  Encrypter cipher;
  cipher.LoadPeerKey(recipient.publicDer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.decodes) {
      EXPECT_THROW(cipher.LoadPeerKey(c.der), CryptoPP::InvalidArgument);
    } else {
      EXPECT_THROW(cipher.LoadPeerKey(c.der), CryptoPP::BERDecodeErr);
    }
    EXPECT_EQ(recipient.Open(cipher.MakeKeyBlob()), cipher.KeyMaterial());
  }
}

TEST(DigestText, AlphabetHasTheFixedShape) {
  ASSERT_EQ(DigestAlphabet.size(), 78u);
  EXPECT_EQ(DigestAlphabet.substr(0, 52), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  const std::string_view tail = DigestAlphabet.substr(52);
  std::set<char> distinct;
  for (char c : tail) {
    EXPECT_TRUE(std::ispunct(static_cast<unsigned char>(c))) << c;
    distinct.insert(c);
  }
  EXPECT_EQ(distinct.size(), 24u);  // 26 characters, two of them twice
}

TEST(DigestText, KnownVectors) {
  // Fixed forever: stored trips are compared as text. The first SHA-512 byte
  // of "abc" is DD (221), position 65.
  EXPECT_EQ(DigestText("abc"), ":t#f>tSEW:L]sG:Xs^qa");
  EXPECT_EQ(DigestText("abc")[0], DigestAlphabet[65]);
  EXPECT_EQ(DigestText(""), "Z#>#WfCHhgOc)FYh)G[f");
  EXPECT_EQ(DigestText("secret"), "HRAtWkg--lS?+(_z-Zob");
  EXPECT_EQ(DigestText(std::string("a\0b", 3)).size(), 20u);
  EXPECT_NE(DigestText(std::string("a\0b", 3)), DigestText("a"));
}

}  // namespace
