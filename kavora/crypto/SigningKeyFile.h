#pragma once

#include <kavora/crypto/Signature.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace kavora::crypto {

// The server's signing key kept in a file, so that clients can pin its public
// half across restarts. The file holds the DER PKCS#8 private key, mode 0600;
// beside it, "<file>.pub" holds the DER SubjectPublicKeyInfo for operators to
// hand to clients. A key file that is there but cannot be used (unreadable,
// readable by others, corrupt, the wrong size of key) is an error, never a
// reason to make a new key.
namespace SigningKeyFile {

// A key file is far smaller than this; anything larger is not one.
constexpr std::size_t MaxFileBytes = 16384;

// Every failure names the file and the fault.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Loaded {
  std::unique_ptr<Signature> signature;
  bool created = false;  // the file did not exist and was made now
  // Why "<path>.pub" could not be written; empty when it holds the key.
  std::string publicKeyError;
};

// Loads the key at `path`; when nothing is there, makes a new key and writes
// it there atomically. Either way writes "<path>.pub" when it is missing or
// holds another key; a .pub that cannot be written does not fail the load
// (publicKeyError tells why). Throws Error.
Loaded LoadOrCreate(const std::filesystem::path& path);
// Loads an existing key only. Throws Error, also when the file is missing.
std::unique_ptr<Signature> Load(const std::filesystem::path& path);

std::filesystem::path PublicKeyPath(const std::filesystem::path& path);
// The public key as a PEM "PUBLIC KEY" block, lines of 64 characters.
std::string PublicKeyPem(const std::string& publicKeyDer);

}  // namespace SigningKeyFile

}  // namespace kavora::crypto
