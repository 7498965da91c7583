#include <kavora/crypto/SigningKeyFile.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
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

std::string SystemText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Closes a descriptor on every way out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes `bytes` to a new file beside `path` and renames it to `path`, so
// that a crash leaves either the old file or the whole new one. With
// `replace` false an existing `path` is kept and false returned.
bool WriteAtomically(const std::filesystem::path& path, const std::string& bytes, mode_t mode, bool replace) {
  std::string temporary = path.string() + ".tmp-XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  Descriptor file{::mkstemp(name.data())};  // made with mode 0600
  if (file.fd < 0) Fail(path, "cannot be written: " + SystemText(errno));
  temporary.assign(name.data());
  auto failWith = [&](const std::string& what) {
    const int error = errno;
    ::unlink(temporary.c_str());
    Fail(path, what + ": " + SystemText(error));
  };
  if (::fchmod(file.fd, mode) != 0) failWith("cannot set its mode");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failWith("cannot be written");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0) failWith("cannot be written");
  if (::close(file.fd) != 0) {
    file.fd = -1;
    failWith("cannot be written");
  }
  file.fd = -1;
  const unsigned int flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), flags) != 0) {
    if (errno == EEXIST && !replace) {
      ::unlink(temporary.c_str());
      return false;
    }
    failWith("cannot be written");
  }
  // The rename itself lasts only once the directory is on disk too.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Descriptor directory{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd >= 0) ::fsync(directory.fd);
  return true;
}

// Reads an existing key file into `bytes`, after the checks that keep a key
// readable by others, or a stray file, from being taken; false when nothing
// is at `path`.
bool ReadKeyFile(const std::filesystem::path& path, std::string& bytes) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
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
  Descriptor file{::open(publicPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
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
  WritePublicKey(path, *loaded.signature);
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
