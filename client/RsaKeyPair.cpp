/*
 * Wraps an RSA key pair: the public half goes out as DER, and the private half opens OAEP blobs
 * made for it. Verify uses no stored pair; it checks a PSS signature over SHA-1 with a key the
 * caller supplies. An undecodable key or blob raises ClientError, while a signature that does not
 * match is a plain false.
 */
#include "client/RsaKeyPair.h"

#include "client/Client.h"

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

namespace kvclient {

struct RsaKeyPair::Keys {
  CryptoPP::RSA::PrivateKey privateKey;
  CryptoPP::RSA::PublicKey publicKey;
};

RsaKeyPair::RsaKeyPair(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
// Defaulted here, where Keys is complete, because unique_ptr needs the full type to delete it.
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
  // An RSA ciphertext is as long as the modulus, 256 bytes for a 2048-bit key, so any other length
  // is rejected before decrypting.
  if (blob.size() != decryptor.FixedCiphertextLength()) {
    throw ClientError("key blob of " + std::to_string(blob.size()) + " bytes, expected " +
                      std::to_string(decryptor.FixedCiphertextLength()));
  }
  CryptoPP::AutoSeededRandomPool rng;
  // Sized for the longest message the padding allows, then cut to the real length once decoding
  // succeeds.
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

bool RsaKeyPair::Verify(std::string_view publicKeyDer, std::string_view message, std::string_view signature) {
  CryptoPP::RSA::PublicKey key;
  try {
    // With no filter attached, the pumped bytes wait in the source's own queue, from which
    // BERDecode reads them.
    CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(publicKeyDer.data()),
                                  publicKeyDer.size(), true);
    key.BERDecode(source);
  } catch (const CryptoPP::Exception& e) {
    throw ClientError(std::string("server public key: ") + e.what());
  }
  CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Verifier verifier(key);
  return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                                reinterpret_cast<const CryptoPP::byte*>(signature.data()), signature.size());
}

}  // namespace kvclient
