#include <kavora/crypto/DigestText.h>

#include <cryptopp/sha.h>

namespace kavora::crypto {

// Never change: stored trips are compared as text. The last two characters
// repeat '+' and '-', which therefore come up twice as often.
const std::string_view DigestAlphabet =
    "abcdefghijklmnopqrstuvwxyz"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "!#$%&()*+,-./:;<=>?@[]^_+-";

static_assert(sizeof("abcdefghijklmnopqrstuvwxyz"
                     "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                     "!#$%&()*+,-./:;<=>?@[]^_+-") == 78 + 1);

namespace {
constexpr std::size_t DigestTextLength = 20;
}

std::string DigestText(std::string_view secret) {
  CryptoPP::byte digest[CryptoPP::SHA512::DIGESTSIZE];
  CryptoPP::SHA512().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(secret.data()),
                                     secret.size());
  std::string text;
  text.reserve(DigestTextLength);
  for (std::size_t i = 0; i < DigestTextLength; ++i) {
    text += DigestAlphabet[digest[i] % DigestAlphabet.size()];
  }
  return text;
}

}  // namespace kavora::crypto
