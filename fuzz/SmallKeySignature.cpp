// The server's signing key for the libFuzzer build of the command targets:
// the same RSASSA-PSS-SHA1 signer with a 1024-bit modulus in place of 3072.
// Every successful Register signs once, and at 3072 bits that signature costs
// more than everything else a fuzz input does together. Linked ahead of the
// library, so the library's own definition is not pulled in; the replayers of
// the normal build keep the real key.
#include "crypto/Signature.h"

#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

namespace {
constexpr unsigned int ModulusBits = 1024;
constexpr unsigned long PublicExponent = 17;
using Signer = CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer;
}  // namespace

struct Signature::Keys {
  CryptoPP::InvertibleRSAFunction signingKey;
  CryptoPP::RSAFunction verifyingKey;
};

Signature::Signature() : keys_(std::make_unique<Keys>()) {
  CryptoPP::AutoSeededRandomPool rng;
  keys_->signingKey.Initialize(rng, ModulusBits, CryptoPP::Integer(PublicExponent));
  keys_->verifyingKey = CryptoPP::RSAFunction(keys_->signingKey);
}

Signature::~Signature() = default;

std::string Signature::Sign(std::string_view bytes) const {
  CryptoPP::AutoSeededRandomPool rng;
  Signer signer(keys_->signingKey);
  std::string signature(signer.MaxSignatureLength(), '\0');
  const std::size_t length =
      signer.SignMessage(rng, reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(),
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
