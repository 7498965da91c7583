#include <kavora/crypto/KeyFingerprint.h>

#include <cryptopp/sha.h>

#include <array>

namespace kavora::crypto {

std::string KeyFingerprint(std::string_view publicKeyDer) {
  std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE> digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(publicKeyDer.data()),
                                     publicKeyDer.size());
  static constexpr char Hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const CryptoPP::byte b : digest) {
    text += Hex[b >> 4];
    text += Hex[b & 0x0f];
  }
  return text;
}

}  // namespace kavora::crypto
