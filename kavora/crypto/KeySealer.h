#pragma once

#include <memory>
#include <string>

namespace CryptoPP {
class RSAFunction;
}

namespace kavora::crypto {

// Key material and the public key it goes to, copied out of a connection's
// Encrypter, so that the slow RSA step can run on any thread. Copies share
// one immutable state.
class KeySealer {
 public:
  // `peerKey` null: the process's stand-in key. Throws CryptoPP::InvalidArgument
  // when the material does not fit the peer key; the check is cheap, the
  // stand-in key is not touched here.
  KeySealer(const CryptoPP::RSAFunction* peerKey, std::string material);
  ~KeySealer();
  KeySealer(const KeySealer&) = default;
  KeySealer& operator=(const KeySealer&) = default;

  // The material under RSAES-OAEP-SHA1. Safe on any thread; the first use of
  // the stand-in key makes its key pair (once per process).
  std::string Seal() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace kavora::crypto
