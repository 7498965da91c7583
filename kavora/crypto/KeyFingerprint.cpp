/*
 * Hashes the encoded public key with SHA-256 and hands the 32 digest bytes to HexText, which turns
 * them into 64 characters.
 */
#include <kavora/crypto/KeyFingerprint.h>

#include <kavora/crypto/HexText.h>

#include <cryptopp/sha.h>

#include <array>

namespace kavora::crypto {

std::string KeyFingerprint(std::string_view publicKeyDer) {
  std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE> digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(publicKeyDer.data()),
                                     publicKeyDer.size());
  return HexText(digest.data(), digest.size());
}

}  // namespace kavora::crypto
