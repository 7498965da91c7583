#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kavora::client {

// The client's RSA key pair: its public half goes to the server with Register,
// its private half opens the key blob of LoginAccepted. Const use is safe from
// several threads, so many clients may share one pair.
class RsaKeyPair {
 public:
  // 2048 bits take about 0.1 s, 3072 about 0.5 s.
  static std::shared_ptr<const RsaKeyPair> Generate(unsigned bits = 2048);

  ~RsaKeyPair();
  RsaKeyPair(const RsaKeyPair&) = delete;
  RsaKeyPair& operator=(const RsaKeyPair&) = delete;

  // DER SubjectPublicKeyInfo, the body of Register.
  std::string PublicKeyDer() const;
  // RSAES-OAEP-SHA1 decryption; throws ClientError when the blob does not open.
  std::string Decrypt(std::string_view blob) const;

  // RSASSA-PSS-SHA1 (20-byte salt) check of a signature under a DER public key.
  // Throws ClientError when the bytes are not a DER RSA public key.
  static void CheckPublicKey(std::string_view publicKeyDer);
  static bool Verify(std::string_view publicKeyDer, std::string_view message, std::string_view signature);

 private:
  struct Keys;
  explicit RsaKeyPair(std::unique_ptr<Keys> keys);
  std::unique_ptr<Keys> keys_;
};

}  // namespace kavora::client
