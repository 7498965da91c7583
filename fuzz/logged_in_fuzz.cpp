// What a logged-in client can send, through a real connection to an
// in-process server with the real handler. Every input first logs in as a
// client does (Welcome, Login with its public key, NoAccount, Register with
// that key, LoginAccepted with the key blob sealed to it, StageRequest,
// Stage, CipherOn) and then sends its records, each
//   kind (1 byte) | length (2 bytes, big-endian) | bytes
// kind % 3: 0 a command (the first byte its header, the rest its body) in the
// enciphered frame the client sends; 1 the bytes as the payload of an
// enciphered frame (marker, compression layer and all); 2 the bytes as the
// payload of a plain frame. Then the client ends its side and reads until
// the server closes. Everything the server sent must decode under the
// connection's key, the LoginAccepted signature must verify, and once the
// connection has gone no session is left and its user is offline.
#include "FuzzCheck.h"
#include "InputRecord.h"
#include "Loopback.h"
#include "StoreCheck.h"

#include <kavora/account/AccountManager.h>
#include <kavora/base/Config.h>
#include <kavora/client/RsaKeyPair.h>
#include <kavora/crypto/Encrypter.h>
#include <kavora/crypto/Signature.h>
#include <kavora/handler/CommandHandler.h>
#include <kavora/listener/Server.h>
#include <kavora/wire/Bodies.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Frame.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

using namespace kavora;
using boost::asio::ip::tcp;
namespace number = kavora::wire::number;

namespace {

constexpr int MaxRecords = 16;
constexpr std::chrono::seconds ReplyTime{10};

// The client's key pair: smaller where the server's signing key is (the
// libFuzzer build), for the same reason.
#ifdef KAVORA_FUZZ_SIGNING_BITS
constexpr unsigned ClientKeyBits = 1024;
#else
constexpr unsigned ClientKeyBits = 2048;
#endif

// The headers a server sends a client.
const std::set<int32_t>& ServerHeaders() {
  static const std::set<int32_t> headers{number::CipherOn,   number::LoginAccepted, number::UserState,
                                         number::NoAccount,  number::Welcome,       number::UserChanges,
                                         number::UserRevision, number::ServerFull,  number::LoginRefused,
                                         number::Stage,      number::JsonRelay};
  return headers;
}

// A server with its handler on a thread of its own, for one input.
class LiveServer {
 public:
  explicit LiveServer(crypto::Signature& signature) {
    config_.port = 0;
    config_.address = "127.0.0.1";
    config_.capacity = 8;
    config_.stage = "stage:Fuzz";
    config_.bans_file.clear();
    // Nothing that judges a client by time or by rate may cut the run short.
    config_.receive_limit_1 = std::numeric_limits<int32_t>::max();
    config_.receive_limit_2 = std::numeric_limits<int32_t>::max();
    config_.login_timeout_seconds = 0;
    config_.idle_timeout_seconds = 0;
    config_.autoban_count = 0;
    server_ = std::make_unique<listener::Server>(config_);
    accounts_ = std::make_unique<account::AccountManager>(std::chrono::hours(24));
    handler_ = std::make_unique<handler::CommandHandler>(*server_, *accounts_, signature, config_);
    auto dispatch = std::make_shared<listener::Server::Handler>(
        [this](transport::ConnectionEvent event) { (*handler_)(std::move(event)); });
    loop_ = std::thread([this, dispatch] { server_->Start(dispatch); });
  }

  ~LiveServer() {
    server_->Stop();
    loop_.join();
    handler_.reset();
    server_.reset();
  }

  uint16_t Port() const { return server_->LocalPort(); }

  // Runs the job on the loop thread and waits for it.
  template <typename Job>
  auto OnLoop(Job job) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    boost::asio::post(server_->IoContext(), [&task] { task(); });
    FUZZ_CHECK(result.wait_for(ReplyTime) == std::future_status::ready, "the loop did not run a job within 10 s");
    return result.get();
  }

  const account::AccountManager& Accounts() const { return *accounts_; }
  listener::Server& Server() { return *server_; }

 private:
  base::Config config_;
  std::unique_ptr<listener::Server> server_;
  std::unique_ptr<account::AccountManager> accounts_;
  std::unique_ptr<handler::CommandHandler> handler_;
  std::thread loop_;
};

// The client's end of the connection: frames in and out, the cipher once
// the login has handed it over.
class ClientEnd {
 public:
  ClientEnd(boost::asio::io_context& io, uint16_t port) : socket_(io) {
    ConnectLoopback(socket_, port);
    socket_.non_blocking(true);
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      boost::system::error_code error;
      const std::size_t n = socket_.write_some(boost::asio::buffer(bytes.data(), bytes.size()), error);
      if (error == boost::asio::error::would_block) {
        // Keep reading meanwhile, so neither side waits for the other.
        ReadAvailable(WaitFor(POLLIN | POLLOUT));
        continue;
      }
      // The server closed the connection: what is left cannot go.
      if (error) return;
      bytes.remove_prefix(n);
    }
  }

  void SendCommand(int32_t header, std::string_view body, bool enciphered) {
    Send(wire::EncodeFrame(header, body, enciphered ? cipher_.get() : nullptr));
  }

  // The next command, waiting for it; nothing once the server has closed.
  std::optional<wire::DecodedFrame> Next() {
    const auto deadline = std::chrono::steady_clock::now() + ReplyTime;
    for (;;) {
      if (auto frame = TakeFrame()) return frame;
      if (closed_) return std::nullopt;
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "no frame and no close from the server within 10 s");
      ReadAvailable(WaitFor(POLLIN));
    }
  }

  // The next command with this header; the others on the way are kept.
  wire::DecodedFrame Expect(int32_t header) {
    for (;;) {
      auto frame = Next();
      FUZZ_CHECK(frame.has_value(), "the server closed the connection while the client waited for command %d", header);
      if (frame->header == header) return std::move(*frame);
      others_.push_back(std::move(*frame));
    }
  }

  void EndSending() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  void SetCipher(std::string_view material) { cipher_ = std::make_unique<crypto::Encrypter>(material); }
  crypto::Encrypter* Cipher() { return cipher_.get(); }

 private:
  short WaitFor(short events) {
    pollfd fd{socket_.native_handle(), events, 0};
    ::poll(&fd, 1, 100);
    return fd.revents;
  }

  void ReadAvailable(short) {
    char chunk[64 * 1024];
    for (;;) {
      boost::system::error_code error;
      const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), error);
      if (error == boost::asio::error::would_block) return;
      if (error) {
        closed_ = true;
        return;
      }
      pending_.append(chunk, n);
      FUZZ_CHECK(pending_.size() < (16u << 20), "16 MB from the server without a frame end");
    }
  }

  std::optional<wire::DecodedFrame> TakeFrame() {
    const std::size_t end = pending_.find(static_cast<char>(wire::FrameDelimiter));
    if (end == std::string::npos) return std::nullopt;
    const std::string frame = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    FUZZ_CHECK(!frame.empty(), "the server sent an empty frame");
    // Before the hand-over no frame may carry the cipher layer; any cipher
    // reads them then.
    crypto::Encrypter* cipher = cipher_ ? cipher_.get() : &plain_;
    try {
      wire::DecodedFrame decoded = wire::DecodeFrame(frame, *cipher);
      FUZZ_CHECK(ServerHeaders().count(decoded.header) == 1, "the server sent command %d", decoded.header);
      return decoded;
    } catch (const std::exception& e) {
      FUZZ_CHECK(false, "a frame from the server does not decode: %s", e.what());
    }
    return std::nullopt;
  }

  tcp::socket socket_;
  std::string pending_;
  bool closed_ = false;
  std::unique_ptr<crypto::Encrypter> cipher_;
  crypto::Encrypter plain_{std::string(32, '\0')};
  std::vector<wire::DecodedFrame> others_;
};

struct Keys {
#ifdef KAVORA_FUZZ_SIGNING_BITS
  crypto::Signature signature{KAVORA_FUZZ_SIGNING_BITS};
#else
  crypto::Signature signature;
#endif
  std::shared_ptr<const client::RsaKeyPair> client = client::RsaKeyPair::Generate(ClientKeyBits);
};

Keys& TheKeys() {
  static Keys keys;
  return keys;
}

// The login of a new client, as the client library does it; returns its user.
wire::UserId LogIn(ClientEnd& client, const Keys& keys) {
  client.Expect(number::Welcome);
  const std::string der = keys.client->PublicKeyDer();
  client.SendCommand(number::Login, wire::Login{der, static_cast<uint16_t>(wire::SupportedClientVersion), 0}.Encode(),
                     false);
  client.Expect(number::NoAccount);
  client.SendCommand(number::Register, der, false);
  const wire::DecodedFrame accepted = client.Expect(number::LoginAccepted);
  const wire::LoginAccepted login = wire::LoginAccepted::Parse(accepted.body);
  FUZZ_CHECK(client::RsaKeyPair::Verify(keys.signature.PublicKeyDer(), login.keyBlob, login.signature),
             "the key blob's signature does not verify");
  client.SetCipher(keys.client->Decrypt(login.keyBlob));
  client.SendCommand(number::StageRequest, "", false);
  client.Expect(number::Stage);
  client.Expect(number::CipherOn);
  return login.userId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Keys& keys = TheKeys();
  LiveServer server(keys.signature);
  boost::asio::io_context io;
  ClientEnd client(io, server.Port());
  const wire::UserId user = LogIn(client, keys);
  FUZZ_CHECK(user != wire::NoUser, "logged in as no user");

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < MaxRecords && !rest.empty(); ++n) {
    const uint8_t kind = static_cast<uint8_t>(rest[0]);
    rest.remove_prefix(1);
    const std::string_view bytes = TakeLengthPrefixed(rest);
    switch (kind % 3) {
      case 0:
        if (!bytes.empty()) client.SendCommand(static_cast<uint8_t>(bytes[0]), bytes.substr(1), true);
        break;
      case 1:
        client.Send(wire::EncodeFramePayload(bytes, client.Cipher()));
        break;
      default:
        client.Send(wire::EncodeFramePayload(bytes, nullptr));
    }
  }
  client.EndSending();
  while (client.Next()) {
  }

  // The server has closed its side; the closing may still be on its way
  // through the loop.
  const auto deadline = std::chrono::steady_clock::now() + ReplyTime;
  while (server.OnLoop([&] { return server.Server().ActiveSessionCount(); }) > 0) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "a session stayed after its connection closed");
    std::this_thread::yield();
  }
  server.OnLoop([&] {
    StoreCheck(server.Accounts()).Verify();
    for (const auto& summary : server.Accounts().Summaries(16)) {
      FUZZ_CHECK(!summary.online, "user %u stays online after the connection closed", summary.id);
    }
    return 0;
  });
  return 0;
}
