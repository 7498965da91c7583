/*
 * Holds an RSA key pair and signs with RSA-PSS over SHA-1. The key is either generated or decoded
 * from DER; both routes fill signingKey and then call Complete, which derives the public half and
 * an OpenSSL copy of the private key. Sign uses that copy, while encoding, validation and the
 * modulus size go through the Crypto++ key. Neither route yields an object unless Complete
 * succeeds.
 */
#include <kavora/crypto/Signature.h>

#include <kavora/crypto/RandomSource.h>

#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <utility>

namespace kavora::crypto {

namespace {
// For generated keys only; a key loaded from DER keeps its own exponent.
constexpr unsigned long PublicExponent = 17;

// As long as a SHA-1 digest; a verifier that fixes the salt length must use the same value.
constexpr int SaltBytes = 20;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The text of the newest error on this thread's queue, which is emptied.
std::string LastCryptoError() {
  char text[256] = "unknown error";
  // With an empty queue the preset text stands.
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

std::string DerOf(const CryptoPP::InvertibleRSAFunction& signingKey) {
  CryptoPP::RSA::PrivateKey privateKey(signingKey);
  CryptoPP::ByteQueue queue;
  privateKey.DEREncode(queue);
  std::string der(queue.MaxRetrievable(), '\0');
  queue.Get(reinterpret_cast<CryptoPP::byte*>(der.data()), der.size());
  return der;
}
}  // namespace

// The key is kept, written and checked in one form; the private operation of
// a signature, the cost of every login, runs on the faster of the two
// libraries, from the same key.
struct Signature::Keys {
  CryptoPP::InvertibleRSAFunction signingKey;
  CryptoPP::RSAFunction verifyingKey;
  std::unique_ptr<EVP_PKEY, KeyFree> signer;

  // Must run after signingKey is set and before Sign, which needs signer. The key crosses to
  // OpenSSL as DER, so a key OpenSSL refuses throws here and not at the first signature.
  void Complete() {
    verifyingKey = CryptoPP::RSAFunction(signingKey);
    std::string der = DerOf(signingKey);
    // d2i_AutoPrivateKey advances the pointer it is given, hence a separate one.
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    signer.reset(d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(der.size())));
    // The private key's bytes do not outlive their use.
    OPENSSL_cleanse(der.data(), der.size());
    if (!signer) throw std::runtime_error("the RSA private key cannot be used for signing: " + LastCryptoError());
  }
};

Signature::Signature(unsigned int modulusBits) : keys_(std::make_unique<Keys>()) {
  keys_->signingKey.Initialize(RandomSource::Instance(), modulusBits, CryptoPP::Integer(PublicExponent));
  keys_->Complete();
}

// Takes keys on which Complete has already run.
Signature::Signature(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}

Signature::~Signature() = default;

std::unique_ptr<Signature> Signature::FromPrivateKeyDer(std::string_view der) {
  auto keys = std::make_unique<Keys>();
  try {
    CryptoPP::ByteQueue queue;
    queue.Put(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
    CryptoPP::RSA::PrivateKey privateKey;
    privateKey.BERDecode(queue);
    // BERDecode takes one key off the queue, so whatever is left is trailing data and the input is
    // refused. This throw is caught below and gets the same prefix as a decoding error.
    if (queue.MaxRetrievable() != 0) throw std::runtime_error("bytes after the key");
    keys->signingKey = privateKey;
  } catch (const CryptoPP::Exception& error) {
    throw std::runtime_error(std::string("not an RSA private key: ") + error.GetWhat());
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(std::string("not an RSA private key: ") + error.what());
  }
  // Level 2 checks that the parts belong together (primes, exponents).
  if (!keys->signingKey.Validate(RandomSource::Instance(), 2)) {
    throw std::runtime_error("the RSA private key does not validate");
  }
  keys->Complete();
  return std::unique_ptr<Signature>(new Signature(std::move(keys)));
}

std::string Signature::PrivateKeyDer() const { return DerOf(keys_->signingKey); }

unsigned int Signature::ModulusBits() const { return keys_->signingKey.GetModulus().BitCount(); }

std::string Signature::Sign(std::string_view bytes) const {
  // The key is only read: Sign may be called from any thread.
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  // Belongs to the context, which frees it.
  EVP_PKEY_CTX* options = nullptr;
  std::size_t length = 0;
  // The order matters: the init call supplies options, PSS padding must be chosen before its salt
  // length, and the last call, with a null output, only asks for the largest signature size. A
  // 3072-bit key gives 384 bytes.
  if (!context || EVP_DigestSignInit(context.get(), &options, EVP_sha1(), nullptr, keys_->signer.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(options, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(options, EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(options, SaltBytes) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, nullptr, 0) != 1) {
    throw std::runtime_error("signing: " + LastCryptoError());
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    throw std::runtime_error("signing: " + LastCryptoError());
  }
  // The second call stores the length really written, which the first only bounded.
  signature.resize(length);
  return signature;
}

// Encodes the public half as SubjectPublicKeyInfo, the form KeyFingerprint hashes.
std::string Signature::PublicKeyDer() const {
  CryptoPP::RSA::PublicKey publicKey(keys_->verifyingKey);
  CryptoPP::ByteQueue queue;
  publicKey.DEREncode(queue);
  std::string der(queue.MaxRetrievable(), '\0');
  queue.Get(reinterpret_cast<CryptoPP::byte*>(der.data()), der.size());
  return der;
}

}  // namespace kavora::crypto
