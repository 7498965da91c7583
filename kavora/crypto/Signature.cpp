#include <kavora/crypto/Signature.h>

#include <kavora/crypto/RandomSource.h>

#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <stdexcept>
#include <utility>

namespace kavora::crypto {

namespace {
constexpr unsigned long PublicExponent = 17;

using Signer = CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer;
}  // namespace

struct Signature::Keys {
  CryptoPP::InvertibleRSAFunction signingKey;
  CryptoPP::RSAFunction verifyingKey;
};

Signature::Signature(unsigned int modulusBits) : keys_(std::make_unique<Keys>()) {
  keys_->signingKey.Initialize(RandomSource::Instance(), modulusBits, CryptoPP::Integer(PublicExponent));
  keys_->verifyingKey = CryptoPP::RSAFunction(keys_->signingKey);
}

Signature::Signature(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}

Signature::~Signature() = default;

std::unique_ptr<Signature> Signature::FromPrivateKeyDer(std::string_view der) {
  auto keys = std::make_unique<Keys>();
  try {
    CryptoPP::ByteQueue queue;
    queue.Put(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
    CryptoPP::RSA::PrivateKey privateKey;
    privateKey.BERDecode(queue);
    if (queue.MaxRetrievable() != 0) throw std::runtime_error("bytes after the key");
    keys->signingKey = privateKey;
  } catch (const CryptoPP::Exception& error) {
    throw std::runtime_error(std::string("not an RSA private key: ") + error.GetWhat());
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(std::string("not an RSA private key: ") + error.what());
  }
  // Level 2 checks that the parts belong together (primes, exponents).
  if (!keys->signingKey.Validate(RandomSource::Instance(), 2)) {
    throw std::runtime_error("the RSA private key does not validate");
  }
  keys->verifyingKey = CryptoPP::RSAFunction(keys->signingKey);
  return std::unique_ptr<Signature>(new Signature(std::move(keys)));
}

std::string Signature::PrivateKeyDer() const {
  CryptoPP::RSA::PrivateKey privateKey(keys_->signingKey);
  CryptoPP::ByteQueue queue;
  privateKey.DEREncode(queue);
  std::string der(queue.MaxRetrievable(), '\0');
  queue.Get(reinterpret_cast<CryptoPP::byte*>(der.data()), der.size());
  return der;
}

unsigned int Signature::ModulusBits() const { return keys_->signingKey.GetModulus().BitCount(); }

std::string Signature::Sign(std::string_view bytes) const {
  // The shared source locks: Sign may be called from any thread.
  Signer signer(keys_->signingKey);
  std::string signature(signer.MaxSignatureLength(), '\0');
  const std::size_t length =
      signer.SignMessage(RandomSource::Instance(), reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(),
                         reinterpret_cast<CryptoPP::byte*>(signature.data()));
  signature.resize(length);
  return signature;
}

std::string Signature::PublicKeyDer() const {
  CryptoPP::RSA::PublicKey publicKey(keys_->verifyingKey);
  CryptoPP::ByteQueue queue;
  publicKey.DEREncode(queue);
  std::string der(queue.MaxRetrievable(), '\0');
  queue.Get(reinterpret_cast<CryptoPP::byte*>(der.data()), der.size());
  return der;
}

}  // namespace kavora::crypto
