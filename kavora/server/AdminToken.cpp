#include <kavora/server/AdminToken.h>

#include <kavora/crypto/AtomicFile.h>
#include <kavora/crypto/FileDescriptor.h>
#include <kavora/crypto/HexText.h>
#include <kavora/crypto/RandomSource.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavora::server {

namespace admin_token {

namespace {

std::runtime_error Failure(const char* word, const std::string& file) {
  return std::runtime_error(std::string(word) + " " + file + ": " + std::strerror(errno));
}

std::string Made() {
  std::array<CryptoPP::byte, MadeTokenChars / 2> bytes{};
  crypto::RandomSource::Instance().GenerateBlock(bytes.data(), bytes.size());
  return crypto::HexText(bytes.data(), bytes.size());
}

}  // namespace

std::string LoadOrCreate(const std::string& file, bool* made) {
  if (made) *made = false;
  // Made whole or not at all: a crash while it is written leaves no empty
  // token file for every later start to fail on. An existing file is kept.
  if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
    const std::string token = Made();
    bool written = false;
    try {
      written = crypto::atomic_file::Write(file, token + "\n", 0600, false);
    } catch (const crypto::atomic_file::Error& error) {
      throw std::runtime_error("write " + file + ": " + error.what());
    }
    if (written) {
      if (made) *made = true;
      return token;
    }
    // Another start made it meanwhile: its token is the one.
  }

  std::string text(MaxTokenChars + 2, '\0');
  std::size_t got = 0;
  {
    const crypto::FileDescriptor token{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (token.fd < 0) throw Failure("open", file);
    while (got < text.size()) {
      const ssize_t n = ::read(token.fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // The failure is made, errno read, before the descriptor closes.
      if (n < 0) throw Failure("read", file);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  text.resize(got);
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.empty() || text.size() > MaxTokenChars ||
      std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    throw std::runtime_error("read " + file + ": no token of 1 to " + std::to_string(MaxTokenChars) +
                             " printable characters on its first line");
  }
  return text;
}

bool OpenToOthers(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
}

bool SameToken(std::string_view given, std::string_view expected) {
  // Every byte of the expected token is looked at whatever the given one holds.
  unsigned difference = given.size() == expected.size() ? 0U : 1U;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
    difference |= a ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

}  // namespace admin_token

}  // namespace kavora::server
