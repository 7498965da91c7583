/*
 * Drives one TCP connection with blocking calls: connects and reads run a private io_context until
 * they finish or time runs out. Bytes gather in pending_, NextFrame cuts and decodes them one
 * frame at a time, and Receive or ExpectOneOf hands the results out, commands passed over waiting
 * in backlog_. Connect has to come first, then AcceptLogin to install cipher_, then
 * EnableEncryption; LoginSequence runs that order. Both directions share cipher_, whose streams
 * move on with the traffic, so no enciphered frame may be skipped, decoded twice or encoded
 * without being sent.
 */
#include <kavora/client/Client.h>

#include <kavora/crypto/Encrypter.h>
#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/wire/Frame.h>
#include <kavora/wire/Bodies.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <array>

namespace kavora::client {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The server signs with a 3072-bit key.
constexpr std::size_t SignatureBytes = 384;
// Key then vector, 16 bytes each.
constexpr std::size_t KeyMaterialBytes = 32;

// A command of this client's helpers: one the protocol table does not have a
// client send over its connection does not compile.
consteval int32_t Sent(int32_t number) {
  if (wire::CommandOf(number).direction != wire::CommandDirection::ToServer) throw "not a command a client sends";
  return number;
}

// Runs `read` and turns the wire layer's MalformedBody into a ClientError that starts with the
// body's name; other exceptions pass through unchanged.
template <class F>
auto Parsing(const char* what, F&& read) {
  try {
    return read();
  } catch (const wire::MalformedBody& e) {
    throw ClientError(std::string(what) + ": " + e.what());
  }
}

// Rounded up: zero only once the deadline has passed, when a read only polls.
std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  // With 0.3 ms left this gives 1 ms and the read still waits; truncating would give 0 and make
  // the callers' loops spin until the deadline. At 2.5 ms past it, ceil gives -2, which is raised
  // to 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

UserStateMsg UserStateMsg::Parse(std::string_view body) {
  // The message structs add no fields to their wire base, so the parsed base initialises them
  // whole.
  return Parsing("UserState", [&] { return UserStateMsg{wire::UserState::Parse(body)}; });
}

UserRevisionMsg UserRevisionMsg::Parse(std::string_view body) {
  return Parsing("UserRevision", [&] { return UserRevisionMsg{wire::UserRevision::Parse(body)}; });
}

JsonRelayMsg JsonRelayMsg::Parse(std::string_view body) {
  return Parsing("JsonRelay", [&] { return JsonRelayMsg{wire::JsonRelay::Parse(body)}; });
}

LoginAcceptedMsg LoginAcceptedMsg::Parse(std::string_view body) {
  return Parsing("LoginAccepted", [&] { return LoginAcceptedMsg{wire::LoginAccepted::Parse(body)}; });
}

std::string ParseStage(std::string_view body) {
  return Parsing("Stage", [&] { return wire::Stage::Parse(body).stage; });
}

uint32_t ParseLoginRefused(std::string_view body) {
  return Parsing("LoginRefused", [&] { return wire::LoginRefused::Parse(body).reason; });
}

// The socket is built on the context and must be destroyed before it, so the context has to be
// declared first.
struct Client::Io {
  asio::io_context context;
  tcp::socket socket{context};

  // Runs the loop until `done` or the timeout, then settles.
  void RunFor(std::chrono::milliseconds timeout, const bool& done) {
    // A context that ran out of work stays stopped and would run nothing until restarted, hence
    // the restart before each run.
    context.restart();
    context.run_for(std::max(timeout, std::chrono::milliseconds(1)));
    Settle(done);
  }

  // Runs what is ready without waiting, then settles.
  void Poll(const bool& done) {
    context.restart();
    context.poll();
    Settle(done);
  }

  // Unless `done`, cancels what is pending and lets the cancellation
  // complete, so no handler outlives the call.
  void Settle(const bool& done) {
    // The handlers write to locals of the calling method by reference, so one that ran later would
    // write to a dead stack frame. cancel() only requests the end; run() then returns once the
    // handlers have been called, usually with operation_aborted. `done` is a reference and may
    // turn true here.
    if (done) return;
    boost::system::error_code ignored;
    socket.cancel(ignored);
    context.restart();
    context.run();
  }
};

Client::Client() = default;
Client::Client(std::shared_ptr<const RsaKeyPair> key) : key_(std::move(key)) {}
Client::~Client() { Close(); }

const RsaKeyPair& Client::Key() {
  if (!key_) {
    key_ = RsaKeyPair::Generate();
  }
  return *key_;
}

void Client::Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  Close();
  io_ = std::make_unique<Io>();
  boost::system::error_code error;
  tcp::resolver resolver(io_->context);
  auto endpoints = resolver.resolve(host, std::to_string(port), error);
  if (error) {
    io_.reset();
    throw ClientError("resolve " + host + ": " + error.message());
  }
  const bool localEnd = !localAddress_.empty() || receiveBufferBytes_ > 0;
  if (localEnd) {
    // A set local end binds a socket opened for the first endpoint alone:
    // trying the others would open new sockets.
    io_->socket.open(endpoints.begin()->endpoint().protocol(), error);
    // Set before connecting, because the window scale that TCP offers in its handshake depends on
    // the buffer size at that moment.
    if (!error && receiveBufferBytes_ > 0) {
      io_->socket.set_option(asio::socket_base::receive_buffer_size(receiveBufferBytes_), error);
    }
    if (!error && !localAddress_.empty()) {
      const auto local = asio::ip::make_address(localAddress_, error);
      if (!error) io_->socket.bind(tcp::endpoint(local, 0), error);
    }
    if (error) {
      io_.reset();
      throw ClientError("bind " + localAddress_ + ": " + error.message());
    }
  }
  bool done = false;
  error = asio::error::would_block;
  if (localEnd) {
    io_->socket.async_connect(endpoints.begin()->endpoint(), [&](const boost::system::error_code& ec) {
      error = ec;
      done = true;
    });
  } else {
    asio::async_connect(io_->socket, endpoints, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
      error = ec;
      done = true;
    });
  }
  io_->RunFor(timeout, done);
  if (!done || error) {
    std::string why = done ? error.message() : "timed out";
    io_.reset();
    throw ClientError("connect " + host + ":" + std::to_string(port) + ": " + why);
  }
  boost::system::error_code ignored;
  // Small commands leave at once instead of waiting for an earlier one's acknowledgement. A
  // failure costs only latency, so it is ignored.
  io_->socket.set_option(tcp::no_delay(true), ignored);
}

void Client::SetLocalEnd(std::string address, int receiveBufferBytes) {
  localAddress_ = std::move(address);
  receiveBufferBytes_ = receiveBufferBytes;
}

std::size_t Client::DiscardArrived(std::size_t max) {
  // A zero `max` must return here: recv with a zero length returns 0, which below means that the
  // server closed the connection.
  if (!IsConnected() || max == 0) return 0;
  std::array<char, 4096> sink;
  // Straight to the system, without waiting: the socket's own mode stays as
  // it is for a send that another thread may have under way.
  const ssize_t got = ::recv(io_->socket.native_handle(), sink.data(), std::min(max, sink.size()), MSG_DONTWAIT);
  if (got > 0) return static_cast<std::size_t>(got);
  if (got == 0) throw ConnectionClosed("closed by the server");
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  throw ConnectionClosed("read: " + boost::system::error_code(errno, boost::system::system_category()).message());
}

void Client::Close() {
  if (io_) {
    boost::system::error_code ignored;
    io_->socket.shutdown(tcp::socket::shutdown_both, ignored);
    io_->socket.close(ignored);
    io_.reset();
  }
  // Everything tied to the connection goes, so the next Connect starts with no cipher and no old
  // bytes. The key pair, the pinned server key and the local end belong to the client and stay.
  cipher_.reset();
  encryptOutgoing_ = false;
  pending_.clear();
  pendingPos_ = 0;
  backlog_.clear();
  userId_ = 0;
  stage_.clear();
}

void Client::Reset() {
  if (io_) {
    boost::system::error_code ignored;
    // Linger with zero seconds makes close() drop unsent data and send a reset. The socket has to
    // be closed here, since the shutdown in Close() would start an orderly end first; Close() then
    // only clears the state.
    io_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    io_->socket.close(ignored);
  }
  Close();
}

// Tells whether this end is open. A close by the server shows only at the next read or write.
bool Client::IsConnected() const { return io_ && io_->socket.is_open(); }

void Client::SendRaw(std::string_view bytes) {
  if (!IsConnected()) {
    throw ConnectionClosed("not connected");
  }
  boost::system::error_code error;
  // Returns once all bytes are handed to the system or an error occurs; no timeout applies, so a
  // server that stops reading can block the caller here.
  asio::write(io_->socket, asio::buffer(bytes.data(), bytes.size()), error);
  if (error) {
    throw ConnectionClosed("send: " + error.message());
  }
}

void Client::Send(int32_t header, std::string_view body) {
  // Encode only once the connection is known to be there: enciphering advances the stream.
  if (!IsConnected()) {
    throw ConnectionClosed("not connected");
  }
  SendRaw(wire::EncodeFrame(header, body, encryptOutgoing_ ? cipher_.get() : nullptr));
}

bool Client::ReadSome(std::chrono::milliseconds timeout) {
  if (!IsConnected()) {
    throw ConnectionClosed("not connected");
  }
  // NextFrame only moves pendingPos_ forward, and the used bytes are erased here, so a chunk
  // holding many small frames costs one erase instead of one per frame.
  if (pendingPos_ > 0) {
    pending_.erase(0, pendingPos_);
    pendingPos_ = 0;
  }
  // Both callers have emptied NextFrame before they read, so what is left is a single unfinished
  // frame. The test precedes the read, so the buffer can pass the limit by less than one chunk.
  if (pending_.size() >= MaxPendingBytes) {
    throw ClientError("more than " + std::to_string(MaxPendingBytes) + " bytes without a frame delimiter");
  }
  std::array<char, ReadChunkBytes> chunk;
  bool done = false;
  std::size_t got = 0;
  boost::system::error_code error;
  io_->socket.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t n) {
    error = ec;
    got = n;
    done = true;
  });
  // With no time to wait, the thread never sleeps on the socket: a client
  // that polls is not woken by each frame the server writes.
  if (timeout.count() <= 0) {
    io_->Poll(done);
  } else {
    io_->RunFor(timeout, done);
  }
  pending_.append(chunk.data(), got);
  // The cancellation after a timeout ends up here and is no failure: the connection stays usable,
  // and the caller decides by its own deadline.
  if (error == asio::error::operation_aborted) {
    return got > 0;
  }
  if (error) {
    throw ConnectionClosed(error == asio::error::eof ? std::string("connection closed by the server")
                                                     : "receive: " + error.message());
  }
  return true;
}

std::optional<Received> Client::NextFrame() {
  while (true) {
    std::size_t end = pending_.find(static_cast<char>(wire::FrameDelimiter), pendingPos_);
    if (end == std::string::npos) {
      return std::nullopt;
    }
    std::string_view frame(pending_.data() + pendingPos_, end - pendingPos_);
    // Moved past the delimiter before decoding, so a frame that throws is not met again on the
    // next call. The view stays valid because pending_ changes only in ReadSome and Close.
    pendingPos_ = end + 1;
    if (frame.empty()) {
      continue;
    }
    // The markers are never stuffed, so the layer shows in the raw first byte.
    bool encrypted = static_cast<uint8_t>(frame.front()) == wire::EncryptedMarker;
    if (encrypted && !cipher_) {
      throw ClientError("enciphered frame before the key was handed over");
    }
    // DecodeFrame needs a cipher object even for a frame without the layer. Before the key arrives
    // one is built once and kept; the test above has already turned enciphered frames away.
    crypto::Encrypter* cipher = cipher_.get();
    if (!cipher) {
      if (!plain_) {
        plain_ = std::make_unique<crypto::Encrypter>(std::string(KeyMaterialBytes, '\0'));
      }
      cipher = plain_.get();
    }
    try {
      wire::DecodedFrame decoded = wire::DecodeFrame(frame, *cipher);
      return Received{decoded.header, std::move(decoded.body), encrypted};
    } catch (const wire::FrameError& e) {
      throw ClientError(std::string("undecodable frame: ") + e.what());
    }
  }
}

std::optional<Received> Client::Receive(std::chrono::milliseconds timeout) {
  // Set-aside commands arrived before anything still in pending_, so taking them first keeps the
  // order of arrival.
  if (!backlog_.empty()) {
    Received next = std::move(backlog_.front());
    backlog_.pop_front();
    return next;
  }
  // A frame already read needs no clock: most calls end here under load.
  if (auto frame = NextFrame()) {
    return frame;
  }
  const auto deadline = Clock::now() + timeout;
  while (true) {
    ReadSome(Remaining(deadline));
    if (auto frame = NextFrame()) {
      return frame;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
  }
}

Received Client::Expect(int32_t header, std::chrono::milliseconds timeout) { return ExpectOneOf({header}, timeout); }

Received Client::ExpectOneOf(std::initializer_list<int32_t> headers, std::chrono::milliseconds timeout) {
  auto wanted = [&](int32_t h) { return std::find(headers.begin(), headers.end(), h) != headers.end(); };
  auto it = std::find_if(backlog_.begin(), backlog_.end(), [&](const Received& r) { return wanted(r.header); });
  if (it != backlog_.end()) {
    Received found = std::move(*it);
    backlog_.erase(it);
    return found;
  }
  const auto deadline = Clock::now() + timeout;
  // `first` guarantees one read even with a zero timeout: the buffered frames are searched,
  // ReadSome polls once, the new frames are searched, and only then can the wait time out.
  for (bool first = true;; first = false) {
    while (auto frame = NextFrame()) {
      if (wanted(frame->header)) {
        return std::move(*frame);
      }
      if (backlog_.size() >= MaxBacklog) {
        throw ClientError("more than " + std::to_string(MaxBacklog) + " commands set aside");
      }
      backlog_.push_back(std::move(*frame));
    }
    if (!first && Clock::now() >= deadline) {
      std::string names;
      for (int32_t h : headers) {
        names += (names.empty() ? "" : ", ") + std::to_string(h);
      }
      throw ClientError("timed out waiting for command " + names);
    }
    ReadSome(Remaining(deadline));
  }
}

std::size_t Client::Drain(std::chrono::milliseconds quiet) {
  std::size_t dropped = backlog_.size();
  backlog_.clear();
  // Each Receive sets a new deadline, so the quiet period starts again after every command
  // dropped.
  while (Receive(quiet)) {
    ++dropped;
  }
  return dropped;
}

void Client::Login(std::string_view key, uint16_t version, uint16_t udpPort) {
  Send(Sent(wire::number::Login), wire::Login{std::string(key), version, udpPort}.Encode());
}

void Client::Register(std::string_view publicKeyDer) { Send(Sent(wire::number::Register), publicKeyDer); }
void Client::Register() { Register(Key().PublicKeyDer()); }
void Client::StageRequest() { Send(Sent(wire::number::StageRequest), {}); }

void Client::StateUpdate(uint16_t a, uint16_t b, uint16_t c, uint8_t d, uint8_t e) {
  Send(Sent(wire::number::StateUpdate), wire::StateUpdate{a, b, c, d, e}.Encode());
}

void Client::UserChangesRequest(wire::UserId userId, wire::Revision revision) {
  Send(Sent(wire::number::UserChangesRequest), wire::UserChangesRequest{userId, revision}.Encode());
}

void Client::ProfileUpdate(const ProfileRecord& record) { Send(Sent(wire::number::ProfileUpdate), record.Bytes()); }

void Client::ProfileFieldUpdate(uint32_t key, std::string_view value) {
  Send(Sent(wire::number::ProfileFieldUpdate), wire::ProfileFieldUpdate{key, std::string(value)}.Encode());
}

void Client::JsonMessage(std::string_view json) { Send(Sent(wire::number::JsonMessage), json); }
void Client::Logout(wire::UserId userId) { Send(Sent(wire::number::Logout), wire::Logout{userId}.Encode()); }
void Client::Logout() { Send(Sent(wire::number::Logout), {}); }

uint32_t Client::AcceptLogin(std::string_view loginAcceptedBody, std::string_view serverPublicKeyDer) {
  LoginAcceptedMsg accepted = LoginAcceptedMsg::Parse(loginAcceptedBody);
  // The check comes before the blob is opened: a blob from anyone but the
  // pinned server must not become this connection's cipher key.
  const std::string_view pinned = serverPublicKeyDer.empty() ? std::string_view(pinnedServerKey_) : serverPublicKeyDer;
  // A key passed in takes precedence over the pinned one; when both are empty, the signature is
  // held only to the size test below.
  if (!pinned.empty() && !RsaKeyPair::Verify(pinned, accepted.keyBlob, accepted.signature)) {
    throw ClientError("LoginAccepted: the key blob's signature does not verify under the pinned server key "
                      "(SHA-256 fingerprint " + ServerKeyFingerprint(pinned) +
                      "); this is not that server, and its key is not used");
  }
  if (accepted.signature.size() != SignatureBytes) {
    throw ClientError("signature of " + std::to_string(accepted.signature.size()) + " bytes, expected " +
                      std::to_string(SignatureBytes));
  }
  std::string material = Key().Decrypt(accepted.keyBlob);
  if (material.size() != KeyMaterialBytes) {
    throw ClientError("key material of " + std::to_string(material.size()) + " bytes, expected " +
                      std::to_string(KeyMaterialBytes));
  }
  if (cipher_) {
    // A connection keeps its key; restarting the streams would desynchronise them.
    if (cipher_->KeyMaterial() != material) {
      throw ClientError("the server handed over different key material on the same connection");
    }
  } else {
    cipher_ = std::make_unique<crypto::Encrypter>(material);
  }
  // Stored only after every check has passed, so a refused hand-over leaves the earlier id in
  // place.
  userId_ = accepted.userId;
  return userId_;
}

void Client::PinServerKey(std::string_view publicKeyDer) {
  // Checked before the assignment, so a bad key throws and the earlier pin stays.
  RsaKeyPair::CheckPublicKey(publicKeyDer);
  pinnedServerKey_.assign(publicKeyDer);
}

void Client::EnableEncryption() {
  if (!cipher_) {
    throw ClientError("no key to encipher with");
  }
  // Affects sending alone: for received frames, NextFrame reads the layer from each frame's first
  // byte.
  encryptOutgoing_ = true;
}

uint32_t Client::LoginSequence(const LoginOptions& options) {
  const auto t = options.timeout;
  // Each reply gets the full timeout. A login that has to register waits for five of them, so the
  // default 10 s can add up to about 50 s.
  auto reply = [&](std::initializer_list<int32_t> headers) {
    Received got = ExpectOneOf(headers, t);
    if (options.onReply) options.onReply(got.header);
    return got;
  };
  if (reply({wire::number::Welcome, wire::number::ServerFull}).header == wire::number::ServerFull) {
    throw ClientError("the server is full");
  }
  Login(options.key, options.version, options.udpPort);
  Received answer = reply({wire::number::NoAccount, wire::number::LoginRefused, wire::number::LoginAccepted});
  if (answer.header == wire::number::LoginRefused) {
    throw ClientError("login refused, reason " + std::to_string(ParseLoginRefused(answer.body)));
  }
  // Registering goes on over the same connection, and its LoginAccepted replaces the answer, so
  // both ways continue alike below.
  if (answer.header == wire::number::NoAccount) {
    Register();
    answer = reply({wire::number::LoginAccepted});
  }
  // The cipher has to be installed before more frames are read, because NextFrame throws on an
  // enciphered one while there is no key.
  AcceptLogin(answer.body, options.serverPublicKeyDer);
  StageRequest();
  stage_ = ParseStage(reply({wire::number::Stage}).body);
  // This client's own frames stay without the cipher layer until the server has announced
  // CipherOn; StageRequest still goes out plain on a first login.
  reply({wire::number::CipherOn});
  if (options.encryptOutgoing) {
    EnableEncryption();
  }
  return userId_;
}

}  // namespace kavora::client
