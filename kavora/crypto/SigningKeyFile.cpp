#include <kavora/crypto/SigningKeyFile.h>

#include <kavora/crypto/AtomicFile.h>
#include <kavora/crypto/FileDescriptor.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

namespace kavora::crypto {

namespace SigningKeyFile {
namespace {

constexpr mode_t KeyMode = 0600;
constexpr mode_t PublicMode = 0644;

std::string Quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

[[noreturn]] void Fail(const std::filesystem::path& path, const std::string& fault) {
  throw Error("Signing key file " + Quoted(path) + ": " + fault);
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// As atomic_file::Write, its failure told as the key file's.
bool WriteAtomically(const std::filesystem::path& path, const std::string& bytes, mode_t mode, bool replace) {
  try {
    return atomic_file::Write(path, bytes, mode, replace);
  } catch (const atomic_file::Error& error) {
    Fail(path, error.what());
  }
}

// Reads an existing key file into `bytes`, after the checks that keep a key
// readable by others, or a stray file, from being taken; false when nothing
// is at `path`.
bool ReadKeyFile(const std::filesystem::path& path, std::string& bytes) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    if (errno == ENOENT) return false;
    Fail(path, "cannot be read: " + SystemText(errno));
  }
  struct stat status{};
  if (::fstat(file.fd, &status) != 0) Fail(path, "cannot be read: " + SystemText(errno));
  if (!S_ISREG(status.st_mode)) Fail(path, "is not a regular file");
  if ((status.st_mode & 0077) != 0) {
    Fail(path, "has mode " + ModeText(status.st_mode) + "; a private key must be readable by its owner only (0600)");
  }
  if (static_cast<std::size_t>(status.st_size) > MaxFileBytes) {
    Fail(path, "holds " + std::to_string(status.st_size) + " bytes, more than a key file (" +
                   std::to_string(MaxFileBytes) + ")");
  }
  bytes.resize(MaxFileBytes + 1);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path, "cannot be read: " + SystemText(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > MaxFileBytes) Fail(path, "holds more bytes than a key file");
  bytes.resize(done);
  return true;
}

std::unique_ptr<Signature> Decode(const std::filesystem::path& path, const std::string& bytes) {
  if (bytes.empty()) Fail(path, "is empty");
  std::unique_ptr<Signature> signature;
  try {
    signature = Signature::FromPrivateKeyDer(bytes);
  } catch (const std::runtime_error& error) {
    Fail(path, std::string("is corrupt: ") + error.what());
  }
  if (signature->ModulusBits() != Signature::DefaultModulusBits) {
    Fail(path, "holds a " + std::to_string(signature->ModulusBits()) + "-bit key; the signing key has " +
                   std::to_string(Signature::DefaultModulusBits) + " bits");
  }
  return signature;
}

void WritePublicKey(const std::filesystem::path& path, const Signature& signature) {
  const std::filesystem::path publicPath = PublicKeyPath(path);
  const std::string der = signature.PublicKeyDer();
  std::string existing;
  FileDescriptor file{::open(publicPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd >= 0) {
    char buffer[4096];
    ssize_t n = 0;
    while (existing.size() <= MaxFileBytes && (n = ::read(file.fd, buffer, sizeof buffer)) > 0) {
      existing.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (existing != der) WriteAtomically(publicPath, der, PublicMode, true);
}

}  // namespace

std::filesystem::path PublicKeyPath(const std::filesystem::path& path) { return path.string() + ".pub"; }

std::unique_ptr<Signature> Load(const std::filesystem::path& path) {
  std::string bytes;
  if (!ReadKeyFile(path, bytes)) Fail(path, "does not exist; the server makes it at its next start");
  return Decode(path, bytes);
}

Loaded LoadOrCreate(const std::filesystem::path& path) {
  Loaded loaded;
  std::string bytes;
  if (ReadKeyFile(path, bytes)) {
    loaded.signature = Decode(path, bytes);
  } else {
    auto made = std::make_unique<Signature>();
    if (WriteAtomically(path, made->PrivateKeyDer(), KeyMode, false)) {
      loaded.signature = std::move(made);
      loaded.created = true;
    } else {
      // Another start made the file meanwhile: its key is the one clients get.
      loaded.signature = Load(path);
    }
  }
  // The key is what the server needs; the .pub only tells clients of it.
  try {
    WritePublicKey(path, *loaded.signature);
  } catch (const Error& error) {
    loaded.publicKeyError = error.what();
  }
  return loaded;
}

std::string PublicKeyPem(const std::string& publicKeyDer) {
  std::string body;
  CryptoPP::StringSource source(publicKeyDer, true,
                                new CryptoPP::Base64Encoder(new CryptoPP::StringSink(body), true, 64));
  return "-----BEGIN PUBLIC KEY-----\n" + body + "-----END PUBLIC KEY-----\n";
}

}  // namespace SigningKeyFile

}  // namespace kavora::crypto
