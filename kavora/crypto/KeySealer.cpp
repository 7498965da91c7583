#include <kavora/crypto/KeySealer.h>

#include <kavora/crypto/RandomSource.h>

#include <cryptopp/oaep.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <optional>

namespace kavora::crypto {

namespace {

constexpr unsigned OwnKeyBits = 3072;
constexpr long OwnKeyExponent = 17;

using Encryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor;

// The key a blob goes to when the peer gave none. Nobody holds its private
// half, so one pair serves the whole process: made at the first need, not
// once per connection, where every empty Register would buy a key generation.
const CryptoPP::RSAFunction& StandInPeerKey() {
  static const CryptoPP::RSAFunction key = [] {
    CryptoPP::InvertibleRSAFunction ownKeyPair;
    ownKeyPair.Initialize(RandomSource::Instance(), OwnKeyBits, CryptoPP::Integer(OwnKeyExponent));
    return CryptoPP::RSAFunction(ownKeyPair);
  }();
  return key;
}

// The cipher library makes the padding scheme's one shared instance at its
// first use without a lock; making it here, under the language's guard for
// statics, keeps two threads sealing their first blobs from racing to it.
void MakePaddingSchemeOnce() {
  static const bool made = (CryptoPP::Singleton<CryptoPP::OAEP<CryptoPP::SHA1>>().Ref(), true);
  (void)made;
}

}  // namespace

struct KeySealer::State {
  std::optional<CryptoPP::RSAFunction> peerKey;
  std::string material;
};

KeySealer::KeySealer(const CryptoPP::RSAFunction* peerKey, std::string material) {
  auto state = std::make_shared<State>();
  state->material = std::move(material);
  if (peerKey) {
    MakePaddingSchemeOnce();
    const Encryptor encryptor(*peerKey);
    if (state->material.size() > encryptor.FixedMaxPlaintextLength()) {
      throw CryptoPP::InvalidArgument(encryptor.AlgorithmName() + ": key material of " +
                                      std::to_string(state->material.size()) + " bytes exceeds the maximum of " +
                                      std::to_string(encryptor.FixedMaxPlaintextLength()) +
                                      " for this public key");
    }
    state->peerKey = *peerKey;
  }
  state_ = std::move(state);
}

KeySealer::~KeySealer() = default;

std::string KeySealer::Seal() const {
  MakePaddingSchemeOnce();
  // The encryptor holds its own copy of the key: nothing shared is written.
  const Encryptor encryptor(state_->peerKey ? *state_->peerKey : StandInPeerKey());
  const std::string& material = state_->material;
  std::string blob(encryptor.CiphertextLength(material.size()), '\0');
  encryptor.Encrypt(RandomSource::Instance(), reinterpret_cast<const CryptoPP::byte*>(material.data()),
                    material.size(), reinterpret_cast<CryptoPP::byte*>(blob.data()));
  return blob;
}

}  // namespace kavora::crypto
