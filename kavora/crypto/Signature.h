#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kavora::crypto {

// The server's RSA signing key (3072 bits, exponent 17): made fresh at a
// start, or loaded from the key file that SigningKeyFile keeps. Signatures
// are RSASSA-PSS with SHA-1, MGF1-SHA-1 and a 20-byte salt: 384 bytes.
class Signature {
 public:
  static constexpr unsigned int DefaultModulusBits = 3072;

  // A smaller modulus only where signing cost matters more than strength
  // (the fuzzing build).
  explicit Signature(unsigned int modulusBits = DefaultModulusBits);
  // A key read back from PrivateKeyDer's bytes; throws std::runtime_error
  // naming the fault when they are not a sound RSA private key.
  static std::unique_ptr<Signature> FromPrivateKeyDer(std::string_view der);
  ~Signature();
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;

  std::string Sign(std::string_view bytes) const;

  // DER SubjectPublicKeyInfo of the verifying key, so peers can check signatures.
  std::string PublicKeyDer() const;
  // DER PKCS#8 PrivateKeyInfo of the signing key, for the key file.
  std::string PrivateKeyDer() const;
  unsigned int ModulusBits() const;

 private:
  struct Keys;
  explicit Signature(std::unique_ptr<Keys> keys);
  std::unique_ptr<Keys> keys_;
};

}  // namespace kavora::crypto
