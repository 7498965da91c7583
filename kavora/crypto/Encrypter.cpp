#include <kavora/crypto/Encrypter.h>

#include <kavora/crypto/AesCfbStream.h>
#include <kavora/crypto/KeySealer.h>
#include <kavora/crypto/RandomSource.h>

#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace kavora::crypto {

namespace {

constexpr std::size_t KeyBytes = 16;
constexpr std::size_t IvBytes = 16;
// Jobs handed to the stream per call, from an array on the stack; well above
// the streams it runs side by side, so the chunks cost nothing measurable.
constexpr std::size_t StreamJobsPerChunk = 64;

const CryptoPP::byte* Bytes(std::string_view text) {
  return reinterpret_cast<const CryptoPP::byte*>(text.data());
}

CryptoPP::byte* Bytes(std::string& text) { return reinterpret_cast<CryptoPP::byte*>(text.data()); }

}  // namespace

struct Encrypter::State {
  CryptoPP::SecByteBlock key{KeyBytes};
  CryptoPP::SecByteBlock iv{IvBytes};
  std::optional<AesCfbStream> outgoing;
  std::optional<AesCfbStream> incoming;
  // Empty until a peer key is loaded: the stand-in key serves.
  std::optional<CryptoPP::RSAFunction> peerKey;

  void KeyStreams() {
    outgoing.emplace(AesCfbStream::Direction::Encrypt, key.BytePtr(), iv.BytePtr());
    incoming.emplace(AesCfbStream::Direction::Decrypt, key.BytePtr(), iv.BytePtr());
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
  state_->key.Assign(Bytes(keyMaterial), KeyBytes);
  state_->iv.Assign(Bytes(keyMaterial) + KeyBytes, IvBytes);
  state_->KeyStreams();
}

Encrypter::~Encrypter() = default;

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
  // A key that loads may still be of no use: the blob must reach a peer that
  // can open it, or the user made for it could never log in.
  const CryptoPP::Integer& exponent = key.GetPublicExponent();
  if (exponent <= CryptoPP::Integer::One() || exponent.IsEven() || exponent >= key.GetModulus()) {
    throw CryptoPP::InvalidArgument("RSA peer key: the public exponent is not odd, above 1 and below the modulus");
  }
  // Throws when the key material does not fit under the key.
  KeySealer(&key, KeyMaterial());
  state_->peerKey = key;
}

std::string Encrypter::MakeKeyBlob() const { return Sealer().Seal(); }

KeySealer Encrypter::Sealer() const {
  return KeySealer(state_->peerKey ? &*state_->peerKey : nullptr, KeyMaterial());
}

std::string Encrypter::KeyMaterial() const {
  std::string material(reinterpret_cast<const char*>(state_->key.data()), state_->key.size());
  material.append(reinterpret_cast<const char*>(state_->iv.data()), state_->iv.size());
  return material;
}

std::string Encrypter::Encrypt(std::string_view bytes) {
  std::string out(bytes.size(), '\0');
  if (!bytes.empty()) state_->outgoing->Process(Bytes(bytes), Bytes(out), bytes.size());
  return out;
}

std::string Encrypter::Decrypt(std::string_view bytes) {
  std::string out(bytes.size(), '\0');
  if (!bytes.empty()) state_->incoming->Process(Bytes(bytes), Bytes(out), bytes.size());
  return out;
}

void Encrypter::EncryptInPlace(std::span<char> bytes) {
  auto* data = reinterpret_cast<uint8_t*>(bytes.data());
  state_->outgoing->Process(data, data, bytes.size());
}

void Encrypter::EncryptInPlaceMany(std::span<const OutgoingJob> jobs) {
  AesCfbStream::Job chunk[StreamJobsPerChunk];
  while (!jobs.empty()) {
    const std::size_t count = std::min(jobs.size(), StreamJobsPerChunk);
    for (std::size_t i = 0; i < count; ++i) {
      auto* data = reinterpret_cast<uint8_t*>(jobs[i].bytes.data());
      chunk[i] = {&*jobs[i].encrypter->state_->outgoing, data, data, jobs[i].bytes.size()};
    }
    AesCfbStream::ProcessMany(std::span<const AesCfbStream::Job>(chunk, count));
    jobs = jobs.subspan(count);
  }
}

}  // namespace kavora::crypto
