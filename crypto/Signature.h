#pragma once

#include <memory>
#include <string>
#include <string_view>

// The server's RSA signing key (3072 bits, exponent 17), made fresh at every
// start and kept in memory only. Signatures are RSASSA-PSS with SHA-1,
// MGF1-SHA-1 and a 20-byte salt: 384 bytes.
class Signature {
 public:
  static constexpr unsigned int DefaultModulusBits = 3072;

  // A smaller modulus only where signing cost matters more than strength
  // (the fuzzing build).
  explicit Signature(unsigned int modulusBits = DefaultModulusBits);
  ~Signature();
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;

  std::string Sign(std::string_view bytes) const;

  // DER SubjectPublicKeyInfo of the verifying key, so peers can check signatures.
  std::string PublicKeyDer() const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};
