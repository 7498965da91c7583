#pragma once

#include <kavora/client/ProfileRecord.h>
#include <kavora/client/RsaKeyPair.h>
#include <kavora/wire/Bodies.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavora::crypto {
class Encrypter;
}  // namespace kavora::crypto

namespace kavora::client {

// Anything that goes wrong on the client side: a refused login, a reply that
// does not parse, a timeout while waiting for a reply, a lost connection.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server closed the connection (or it broke).
class ConnectionClosed : public ClientError {
 public:
  using ClientError::ClientError;
};

// One command from the server, after unstuffing, deciphering and decompressing.
struct Received {
  int32_t header = 0;
  std::string body;
  bool encrypted = false;  // it arrived with the cipher layer
};

// What LoginSequence sends and checks.
struct LoginOptions {
  std::string key;                  // presented with Login; the server never finds it
  uint16_t version = 2;             // the supported client version
  uint16_t udpPort = 0;             // where this client listens for the UDP test packets
  std::string serverPublicKeyDer;   // when given, the LoginAccepted signature must verify under it
                                    // (else the key pinned with Client::PinServerKey, if any)
  bool encryptOutgoing = true;      // encipher this client's own frames once the server does
  std::chrono::milliseconds timeout{10000};  // for each reply of the sequence
  // When given, told the number of each reply the sequence waited for, as it
  // arrives (Welcome, NoAccount, LoginAccepted, Stage, CipherOn), so that a
  // load tool can say where a login spent its time.
  std::function<void(int32_t header)> onReply;
};

// Typed readers of the server's fixed-layout replies. They throw ClientError on
// a body that ends inside a field.
struct UserStateMsg : wire::UserState {
  static UserStateMsg Parse(std::string_view body);
};

struct UserRevisionMsg : wire::UserRevision {
  static UserRevisionMsg Parse(std::string_view body);
};

struct JsonRelayMsg : wire::JsonRelay {
  static JsonRelayMsg Parse(std::string_view body);
};

struct LoginAcceptedMsg : wire::LoginAccepted {
  static LoginAcceptedMsg Parse(std::string_view body);
};

// A server's public key as its operator hands it out: the DER
// SubjectPublicKeyInfo file "<signing_key_file>.pub", or the PEM text that
// "kavora-server --public-key" prints. Returns the DER bytes; throws
// ClientError when the file cannot be read or holds no RSA public key.
std::string ReadServerKeyFile(const std::string& path);
// SHA-256 of a DER public key, 64 hex digits: the fingerprint the server logs.
std::string ServerKeyFingerprint(std::string_view publicKeyDer);

// The stage text of a Stage reply.
std::string ParseStage(std::string_view body);
// The reason code of a LoginRefused reply.
uint32_t ParseLoginRefused(std::string_view body);

// A blocking client of the protocol over one TCP connection. Not thread-safe:
// use one Client from one thread at a time.
class Client {
 public:
  // Bytes received without a frame delimiter before the client gives up.
  static constexpr std::size_t MaxPendingBytes = 4 << 20;
  // Commands set aside by Expect while it waits for another one.
  static constexpr std::size_t MaxBacklog = 65536;
  // Size of one socket read.
  static constexpr std::size_t ReadChunkBytes = 64 << 10;

  // A client with its own key pair, generated on first use (RSA 2048).
  Client();
  // A client that uses the given key pair (tools with many clients share one).
  explicit Client(std::shared_ptr<const RsaKeyPair> key);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to host:port; throws ClientError on failure or timeout.
  void Connect(const std::string& host, uint16_t port,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // For tools that play a slow peer: the next Connect binds the socket to
  // this local address (empty: the system's choice) and, when above 0, sets
  // its receive buffer to about that many bytes.
  void SetLocalEnd(std::string address, int receiveBufferBytes = 0);
  // Reads and discards up to `max` bytes that have arrived, without waiting,
  // and returns how many; what the client receives after that no longer
  // decodes. For tools that play a peer reading a byte now and then; it may
  // run beside a send on another thread, unlike every other call.
  std::size_t DiscardArrived(std::size_t max);
  // Orderly close. Safe to call when not connected.
  void Close();
  // Abortive close: the peer sees a reset.
  void Reset();
  bool IsConnected() const;

  // Sends one command, enciphered when outgoing encryption is on.
  void Send(int32_t header, std::string_view body);
  // Writes bytes as they are, for tests that need malformed frames.
  void SendRaw(std::string_view bytes);

  // The next command (set-aside ones first). nullopt on timeout; a zero
  // timeout takes only what has arrived, without waiting. Throws
  // ConnectionClosed when the server closed the connection, ClientError on a
  // frame that does not decode.
  std::optional<Received> Receive(std::chrono::milliseconds timeout);
  // Waits for the next command with this header; others received meanwhile
  // are set aside for Receive, in order. Throws ClientError on timeout.
  Received Expect(int32_t header, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // The same for the first command with any of these headers.
  Received ExpectOneOf(std::initializer_list<int32_t> headers,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Drops every command that arrives within the quiet period (and the set-aside
  // ones); returns how many were dropped.
  std::size_t Drain(std::chrono::milliseconds quiet);

  // One helper per client command.
  void Login(std::string_view key, uint16_t version, uint16_t udpPort);
  void Register(std::string_view publicKeyDer);
  void Register();  // with this client's own public key
  void StageRequest();
  void StateUpdate(uint16_t a, uint16_t b, uint16_t c, uint8_t d, uint8_t e);
  void UserChangesRequest(wire::UserId userId, wire::Revision revision);
  void ProfileUpdate(const ProfileRecord& record);
  void ProfileFieldUpdate(uint32_t key, std::string_view value);
  void JsonMessage(std::string_view json);
  void Logout(wire::UserId userId);
  void Logout();  // empty body

  // Welcome, Login, NoAccount, Register, LoginAccepted (key blob decrypted with
  // this client's private key, signature checked), StageRequest, Stage,
  // CipherOn. Returns the user id. Commands for others that arrive meanwhile
  // are set aside for Receive.
  uint32_t LoginSequence(const LoginOptions& options = {});

  // Decrypts the key blob of a LoginAccepted body and installs the cipher
  // streams (a repeated hand-over of the same key keeps the running streams);
  // checks the signature as LoginSequence does. Returns the user id.
  uint32_t AcceptLogin(std::string_view loginAcceptedBody, std::string_view serverPublicKeyDer = {});
  // Pins the server's public key (DER SubjectPublicKeyInfo): from now on
  // LoginSequence and AcceptLogin take only a key blob whose signature
  // verifies under it, and throw ClientError before using the key otherwise.
  // Throws ClientError when the bytes are not an RSA public key.
  void PinServerKey(std::string_view publicKeyDer);
  const std::string& PinnedServerKey() const { return pinnedServerKey_; }

  // Encipher this client's own frames from now on (needs the key).
  void EnableEncryption();

  bool HasKey() const { return cipher_ != nullptr; }
  bool IsEncrypting() const { return encryptOutgoing_; }
  wire::UserId User() const { return userId_; }
  const std::string& Stage() const { return stage_; }
  const RsaKeyPair& Key();

 private:
  struct Io;

  std::optional<Received> NextFrame();
  bool ReadSome(std::chrono::milliseconds timeout);

  std::unique_ptr<Io> io_;
  std::shared_ptr<const RsaKeyPair> key_;
  std::unique_ptr<crypto::Encrypter> cipher_;
  bool encryptOutgoing_ = false;
  std::string pending_;            // raw bytes not yet cut into frames
  std::size_t pendingPos_ = 0;     // where the next frame starts in pending_
  std::unique_ptr<crypto::Encrypter> plain_;  // stands in for the cipher of frames without the layer
  std::deque<Received> backlog_;   // set aside by Expect
  wire::UserId userId_ = wire::NoUser;
  std::string stage_;
  std::string pinnedServerKey_;
  std::string localAddress_;
  int receiveBufferBytes_ = 0;
};

}  // namespace kavora::client
