/*
 * Sends bytes and escaped frames over one blocking IPv4 socket and gathers what comes back in
 * pending_. ReadFrame and WaitClosed turn their timeout into one deadline and call Fill, the only
 * place that reads the socket, until they have what they need or time runs out. End of stream, a
 * receive error or Close sets ended_, which stops further reads, yet bytes already in pending_ can
 * still be taken.
 */
#include "support/RawTcpClient.h"

#include <kavora/wire/Frame.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

using namespace kavora::crypto;
using namespace kavora::wire;

namespace {

// Bytes taken from the socket per read.
constexpr std::size_t ReadChunkBytes = 65536;

sockaddr_in LoopbackAddress(const std::string& text, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) throw std::runtime_error("bad address " + text);
  return address;
}

}  // namespace

RawTcpClient::RawTcpClient(uint16_t port, const std::string& sourceAddress) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (!sourceAddress.empty()) {
    // Port 0 leaves the source port to the system; only the address is fixed.
    const sockaddr_in source = LoopbackAddress(sourceAddress, 0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      // The text is built before close, which may change errno. The destructor does not run when a
      // constructor throws, so the descriptor is closed here.
      const std::string text = std::string("bind: ") + std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error(text);
    }
  }
  const sockaddr_in target = LoopbackAddress("127.0.0.1", port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    const std::string text = std::string("connect: ") + std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error(text);
  }
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RawTcpClient::~RawTcpClient() { Close(); }

void RawTcpClient::SendBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawTcpClient::SendFrame(uint8_t header, std::string_view body) {
  std::string payload(1, static_cast<char>(header));
  payload += body;
  // The delimiter goes on after escaping, so that it stays a bare frame end.
  SendBytes(kavora::wire::Escape(payload) + static_cast<char>(kavora::wire::FrameDelimiter));
}

bool RawTcpClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  // Rounds down to whole milliseconds: with 0.4 ms left this gives 0 and Fill returns false just
  // before the deadline.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
  if (ready <= 0) return false;
  char chunk[ReadChunkBytes];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    // An interrupted read returns true with nothing appended, so callers must check pending_
    // again.
    if (n < 0 && errno == EINTR) return true;
    ended_ = true;
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawTcpClient::ReadFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t end = pending_.find(static_cast<char>(kavora::wire::FrameDelimiter));
    if (end != std::string::npos) {
      std::string frame = kavora::wire::Unescape(std::string_view(pending_).substr(0, end));
      pending_.erase(0, end + 1);
      return frame;
    }
    if (!Fill(deadline)) {
      // A false Fill may also mean an interrupted poll, so only the end or the deadline gives up.
      // A partial frame stays in pending_ for the next call.
      if (ended_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }
}

bool RawTcpClient::WaitClosed(std::chrono::milliseconds timeout, std::string* received) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_ && std::chrono::steady_clock::now() < deadline) Fill(deadline);
  if (received) *received += pending_;
  pending_.clear();
  return ended_;
}

void RawTcpClient::Reset() {
  if (fd_ < 0) return;
  // Lingering on with zero seconds makes close drop unsent data and send RST.
  const linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  Close();
}

void RawTcpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's, harmless.
  fd_ = -1;
  ended_ = true;
}
