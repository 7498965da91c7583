/*
 * Makes an RSA key pair at construction, signs messages with the private half and exports the
 * public half as DER. Both methods are const and read the keys that the constructor set.
 */
#include "crypto/Signature.h"

#include "crypto/RandomSource.h"

#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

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

Signature::~Signature() = default;

std::string Signature::Sign(std::string_view bytes) const {
  // The shared source locks: Sign may be called from any thread.
  Signer signer(keys_->signingKey);
  // The buffer is sized for the longest signature, then cut to the length SignMessage reports.
  std::string signature(signer.MaxSignatureLength(), '\0');
  const std::size_t length =
      signer.SignMessage(RandomSource::Instance(), reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(),
                         reinterpret_cast<CryptoPP::byte*>(signature.data()));
  signature.resize(length);
  return signature;
}

std::string Signature::PublicKeyDer() const {
  CryptoPP::RSA::PublicKey publicKey(keys_->verifyingKey);
  // The encoded size is not known beforehand, so the DER goes into a queue first and the string is
  // sized from what the queue holds.
  CryptoPP::ByteQueue queue;
  publicKey.DEREncode(queue);
  std::string der(queue.MaxRetrievable(), '\0');
  queue.Get(reinterpret_cast<CryptoPP::byte*>(der.data()), der.size());
  return der;
}
