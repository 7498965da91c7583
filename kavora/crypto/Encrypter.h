#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kavora::crypto {

class KeySealer;

// Per-connection AES-128-CFB cipher streams (one per direction, both from the
// same key and vector), and the RSA-OAEP hand-over of that key material to the
// peer's public key.
class Encrypter {
 public:
  // Largest peer key LoadPeerKey accepts; anything bigger is refused like an
  // undecodable key.
  static constexpr unsigned MaxPeerKeyBits = 16384;
  static constexpr unsigned MaxPeerExponentBits = 64;
  // Longest DER encoding of a key within those limits, with room to spare
  // for the algorithm header and the length fields.
  static constexpr std::size_t MaxPeerKeyDerBytes = (MaxPeerKeyBits + MaxPeerExponentBits) / 8 + 64;

  // Fresh key material from the process's generator. The RSA key pair that
  // stands in for a missing peer key is made once per process, when first
  // needed, and shared.
  Encrypter();
  // Given key material (16-byte key then 16-byte vector); the client side.
  explicit Encrypter(std::string_view keyMaterial);
  ~Encrypter();
  Encrypter(const Encrypter&) = delete;
  Encrypter& operator=(const Encrypter&) = delete;

  // DER SubjectPublicKeyInfo of an RSA key; empty changes nothing. Throws the
  // cipher library's decoding error, or InvalidArgument for a key that loads
  // but cannot be used (too long, an exponent that is not odd, above 1 and
  // below the modulus, a modulus too short for the key material); the key
  // loaded before stays.
  void LoadPeerKey(std::string_view der);
  // KeyMaterial() under RSAES-OAEP-SHA1 to the peer key: Sealer().Seal().
  std::string MakeKeyBlob() const;
  // The copy MakeKeyBlob works on, for another thread; throws as it does
  // when the material does not fit the peer key.
  KeySealer Sealer() const;
  std::string KeyMaterial() const;

  // Continue the outgoing / incoming stream over the bytes; same length out.
  std::string Encrypt(std::string_view bytes);
  std::string Decrypt(std::string_view bytes);
  // The outgoing stream over bytes already in place (no copy, no allocation).
  void EncryptInPlace(std::span<char> bytes);

  struct OutgoingJob {
    Encrypter* encrypter;
    std::span<char> bytes;
  };
  // EncryptInPlace on each job, several encrypters' streams run side by side
  // (AesCfbStream::ProcessMany); an encrypter appears in at most one job per
  // call. Allocates nothing.
  static void EncryptInPlaceMany(std::span<const OutgoingJob> jobs);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kavora::crypto
