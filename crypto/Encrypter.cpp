/*
 * Holds one AES-128 key and IV and runs two CFB streams from them, one for outgoing and one for
 * incoming data. The pair is drawn at random or taken from 32 given bytes, and KeyMaterial returns
 * it in that same layout. MakeKeyBlob wraps it under the RSA key from LoadPeerKey, which must
 * therefore be called first if the peer sent one. Encrypt and Decrypt carry cipher state between
 * calls, so data must pass through them in stream order.
 */
#include "crypto/Encrypter.h"

#include "crypto/RandomSource.h"

#include <cryptopp/aes.h>
#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/oaep.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <optional>
#include <stdexcept>

namespace {

constexpr std::size_t KeyBytes = 16;
constexpr std::size_t IvBytes = 16;
constexpr unsigned OwnKeyBits = 3072;
constexpr long OwnKeyExponent = 17;

const CryptoPP::byte* Bytes(std::string_view text) {
  return reinterpret_cast<const CryptoPP::byte*>(text.data());
}

CryptoPP::byte* Bytes(std::string& text) { return reinterpret_cast<CryptoPP::byte*>(text.data()); }

// The key a blob goes to when the peer gave none. Nobody holds its private
// half, so one pair serves the whole process: made at the first need, not
// once per connection, where every empty Register would buy a key generation.
const CryptoPP::RSAFunction& StandInPeerKey() {
  // A static initialiser runs once even if several threads arrive together. The RSAFunction copy
  // takes just the modulus and public exponent; the private half goes away when the lambda
  // returns.
  static const CryptoPP::RSAFunction key = [] {
    CryptoPP::InvertibleRSAFunction ownKeyPair;
    ownKeyPair.Initialize(RandomSource::Instance(), OwnKeyBits, CryptoPP::Integer(OwnKeyExponent));
    return CryptoPP::RSAFunction(ownKeyPair);
  }();
  return key;
}

template <class Cipher>
void KeyStream(Cipher& cipher, const CryptoPP::SecByteBlock& key, const CryptoPP::SecByteBlock& iv) {
  // Full-block feedback: CFB-128, not the 8-bit variant.
  cipher.SetKey(key.BytePtr(), key.size(),
                CryptoPP::MakeParameters(CryptoPP::Name::IV(), CryptoPP::ConstByteArrayParameter(iv.BytePtr(), iv.size()))(
                    CryptoPP::Name::FeedbackSize(), static_cast<int>(CryptoPP::AES::BLOCKSIZE)));
}

}  // namespace

struct Encrypter::State {
  CryptoPP::SecByteBlock key{KeyBytes};
  CryptoPP::SecByteBlock iv{IvBytes};
  CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption outgoing;
  CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption incoming;
  // Empty until a peer key is loaded or the stand-in key pair is made.
  std::optional<CryptoPP::RSAFunction> peerKey;

  // Both directions start from the same key and IV, then advance separately. Call this after key
  // and iv are filled, since SetKey takes their current contents.
  void KeyStreams() {
    KeyStream(outgoing, key, iv);
    KeyStream(incoming, key, iv);
  }
};

Encrypter::Encrypter() : state_(std::make_unique<State>()) {
  RandomSource& rng = RandomSource::Instance();
  rng.GenerateBlock(state_->key, state_->key.size());
  rng.GenerateBlock(state_->iv, state_->iv.size());
  state_->KeyStreams();
}

Encrypter::Encrypter(std::string_view keyMaterial) : state_(std::make_unique<State>()) {
  if (keyMaterial.size() != KeyBytes + IvBytes) {
    throw std::invalid_argument("key material must be 32 bytes");
  }
  // Bytes 0 to 15 are the key and 16 to 31 the IV, so the KeyMaterial() of one object builds
  // another whose streams start at the same point.
  state_->key.Assign(Bytes(keyMaterial), KeyBytes);
  state_->iv.Assign(Bytes(keyMaterial) + KeyBytes, IvBytes);
  state_->KeyStreams();
}

Encrypter::~Encrypter() = default;

// An empty der leaves the current peer key as it was. A throw does too, because the new key is
// stored after parsing and both size checks.
void Encrypter::LoadPeerKey(std::string_view der) {
  if (der.empty()) return;
  CryptoPP::RSA::PublicKey key;
  CryptoPP::StringSource source(Bytes(der), der.size(), true);
  key.Load(source);  // throws CryptoPP::BERDecodeErr
  // The peer key comes from the network and MakeKeyBlob runs on the network
  // thread: an oversized modulus or exponent would stall every connection.
  if (key.GetModulus().BitCount() > MaxPeerKeyBits) {
    throw CryptoPP::InvalidArgument("RSA peer key: modulus longer than " + std::to_string(MaxPeerKeyBits) +
                                    " bits");
  }
  if (key.GetPublicExponent().BitCount() > MaxPeerExponentBits) {
    throw CryptoPP::InvalidArgument("RSA peer key: public exponent longer than " +
                                    std::to_string(MaxPeerExponentBits) + " bits");
  }
  state_->peerKey = key;
}

std::string Encrypter::MakeKeyBlob() {
  if (!state_->peerKey) state_->peerKey = StandInPeerKey();
  CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor encryptor(*state_->peerKey);
  std::string material = KeyMaterial();
  // OAEP with SHA-1 takes 42 bytes of the modulus length. A 3072-bit key has 384 bytes and fits
  // 342, but a 512-bit key has 64 and fits 22, too few for the 32 bytes here.
  if (material.size() > encryptor.FixedMaxPlaintextLength()) {
    throw CryptoPP::InvalidArgument(encryptor.AlgorithmName() + ": key material of " +
                                    std::to_string(material.size()) + " bytes exceeds the maximum of " +
                                    std::to_string(encryptor.FixedMaxPlaintextLength()) + " for this public key");
  }
  std::string blob(encryptor.CiphertextLength(material.size()), '\0');
  encryptor.Encrypt(RandomSource::Instance(), Bytes(material), material.size(), Bytes(blob));
  return blob;
}

std::string Encrypter::KeyMaterial() const {
  std::string material(reinterpret_cast<const char*>(state_->key.data()), state_->key.size());
  material.append(reinterpret_cast<const char*>(state_->iv.data()), state_->iv.size());
  return material;
}

// CFB output is as long as its input, so there is no padding. The stream advances by bytes.size();
// an empty input leaves it where it was.
std::string Encrypter::Encrypt(std::string_view bytes) {
  std::string out(bytes.size(), '\0');
  if (!bytes.empty()) state_->outgoing.ProcessData(Bytes(out), Bytes(bytes), bytes.size());
  return out;
}

std::string Encrypter::Decrypt(std::string_view bytes) {
  std::string out(bytes.size(), '\0');
  if (!bytes.empty()) state_->incoming.ProcessData(Bytes(out), Bytes(bytes), bytes.size());
  return out;
}
