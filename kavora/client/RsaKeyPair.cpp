#include <kavora/client/RsaKeyPair.h>

#include <kavora/client/Client.h>
#include <kavora/crypto/KeyFingerprint.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <fstream>
#include <iterator>

namespace kavora::client {

namespace {

// A public key file is far smaller; a larger file is not one.
constexpr std::size_t MaxKeyFileBytes = 16384;

CryptoPP::RSA::PublicKey DecodePublicKey(std::string_view der) {
  CryptoPP::RSA::PublicKey key;
  try {
    CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size(), true);
    key.BERDecode(source);
  } catch (const CryptoPP::Exception& e) {
    throw ClientError(std::string("server public key: ") + e.GetWhat());
  }
  return key;
}

}  // namespace

std::string ReadServerKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ClientError("server key file \"" + path + "\" cannot be read");
  std::string text;
  text.resize(MaxKeyFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad() || text.size() > MaxKeyFileBytes) {
    throw ClientError("server key file \"" + path + "\" is not a public key file");
  }
  static constexpr std::string_view Begin = "-----BEGIN PUBLIC KEY-----";
  static constexpr std::string_view End = "-----END PUBLIC KEY-----";
  std::string der = text;
  if (const auto begin = text.find(Begin); begin != std::string::npos) {
    const auto end = text.find(End, begin);
    if (end == std::string::npos) throw ClientError("server key file \"" + path + "\": PEM block without its end");
    der.clear();
    const std::string body = text.substr(begin + Begin.size(), end - begin - Begin.size());
    CryptoPP::StringSource source(body, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
  }
  try {
    DecodePublicKey(der);
  } catch (const ClientError& e) {
    throw ClientError("server key file \"" + path + "\": " + e.what());
  }
  return der;
}

std::string ServerKeyFingerprint(std::string_view publicKeyDer) { return crypto::KeyFingerprint(publicKeyDer); }

struct RsaKeyPair::Keys {
  CryptoPP::RSA::PrivateKey privateKey;
  CryptoPP::RSA::PublicKey publicKey;
};

RsaKeyPair::RsaKeyPair(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
RsaKeyPair::~RsaKeyPair() = default;

std::shared_ptr<const RsaKeyPair> RsaKeyPair::Generate(unsigned bits) {
  CryptoPP::AutoSeededRandomPool rng;
  auto keys = std::make_unique<Keys>();
  keys->privateKey.GenerateRandomWithKeySize(rng, bits);
  keys->publicKey = CryptoPP::RSA::PublicKey(keys->privateKey);
  return std::shared_ptr<const RsaKeyPair>(new RsaKeyPair(std::move(keys)));
}

std::string RsaKeyPair::PublicKeyDer() const {
  std::string der;
  CryptoPP::StringSink sink(der);
  keys_->publicKey.DEREncode(sink);  // X.509 SubjectPublicKeyInfo
  return der;
}

std::string RsaKeyPair::Decrypt(std::string_view blob) const {
  // A decryptor of its own per call keeps shared use from several threads safe.
  CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(keys_->privateKey);
  if (blob.size() != decryptor.FixedCiphertextLength()) {
    throw ClientError("key blob of " + std::to_string(blob.size()) + " bytes, expected " +
                      std::to_string(decryptor.FixedCiphertextLength()));
  }
  CryptoPP::AutoSeededRandomPool rng;
  std::string plain(decryptor.MaxPlaintextLength(blob.size()), '\0');
  CryptoPP::DecodingResult result =
      decryptor.Decrypt(rng, reinterpret_cast<const CryptoPP::byte*>(blob.data()), blob.size(),
                        reinterpret_cast<CryptoPP::byte*>(plain.data()));
  if (!result.isValidCoding) {
    throw ClientError("the key blob does not open with this client's key");
  }
  plain.resize(result.messageLength);
  return plain;
}

void RsaKeyPair::CheckPublicKey(std::string_view publicKeyDer) { DecodePublicKey(publicKeyDer); }

bool RsaKeyPair::Verify(std::string_view publicKeyDer, std::string_view message, std::string_view signature) {
  const CryptoPP::RSA::PublicKey key = DecodePublicKey(publicKeyDer);
  CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Verifier verifier(key);
  return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                                reinterpret_cast<const CryptoPP::byte*>(signature.data()), signature.size());
}

}  // namespace kavora::client
