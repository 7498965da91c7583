/*
 * Runs a server and command handler inside the process and feeds commands to the handler as if
 * they came from four loopback clients. The constructor admits the clients while the loop has its
 * own thread, then stops that thread, so later calls drive the loop themselves. A target calls
 * Reset for a fresh handler and account store, Deliver for its commands, and Settle to collect the
 * decoded replies. Settle finds the end of the replies by sending a marker down each session and
 * reading until it arrives.
 */
#include "CommandFixture.h"

#include "FuzzCheck.h"
#include "Loopback.h"

#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::account;
using namespace kavora::handler;

namespace {

// The client's index follows the prefix: "fixture-bind:2" ties the session that sent it to slot 2
// of sessions_.
constexpr std::string_view BindPrefix = "fixture-bind:";
// A header the server never sends: marks the end of what a Settle waits for.
constexpr int32_t MarkerHeader = 238;
constexpr std::string_view MarkerBody = "fixture-marker";

}  // namespace

CommandFixture& CommandFixture::Instance() {
  // The constructor is private, so make_unique could not call it.
  static std::unique_ptr<CommandFixture> fixture(new CommandFixture());
  return *fixture;
}

CommandFixture::CommandFixture() {
  config_.port = 0;
  config_.capacity = 64;
  config_.receive_limit_1 = std::numeric_limits<int32_t>::max();
  config_.receive_limit_2 = std::numeric_limits<int32_t>::max();
  config_.stage = "stage:Fuzz";
  // No timer may judge a client while a target runs, however long: the
  // sessions only receive (their commands are handed to the handler), so an
  // idle timeout would close them after its time whatever the input; session
  // 3 never logs in; and refusals must not pile up into an address ban.
  config_.login_timeout_seconds = 0;
  config_.idle_timeout_seconds = 0;
  config_.autoban_count = 0;

#ifdef KAVORA_FUZZ_SIGNING_BITS
  signature_ = std::make_unique<Signature>(KAVORA_FUZZ_SIGNING_BITS);
#else
  signature_ = std::make_unique<Signature>();
#endif
  server_ = std::make_unique<kavora::listener::Server>(config_);
  // No removal timer may fire while a target runs: users vanish only then.
  accounts_ = std::make_unique<AccountManager>(std::chrono::hours(24));
  handler_ = std::make_unique<CommandHandler>(*server_, *accounts_, *signature_, config_);

  // Commands pass through OnCommand first so that it can pick out the bind frames; other events go
  // straight to the handler.
  auto dispatch = std::make_shared<kavora::listener::Server::Handler>([this](kavora::transport::ConnectionEvent event) {
    if (event.kind == kavora::transport::ConnectionEvent::Kind::Command) {
      OnCommand(std::move(event.command), event.session);
    } else if (handler_) {
      (*handler_)(std::move(event));
    }
  });
  // handler_ is already built here, so the loop thread finds it complete when the first event
  // comes in.
  loop_ = std::thread([this, dispatch] { server_->Start(dispatch); });

  const uint16_t port = server_->LocalPort();
  for (int i = 0; i < SessionCount; ++i) {
    clients_[i] = std::make_unique<boost::asio::ip::tcp::socket>(clientIo_);
    ConnectLoopback(*clients_[i], port);
    const std::string bind = kavora::wire::EncodeFrame(0, std::string(BindPrefix) + std::to_string(i), nullptr);
    boost::asio::write(*clients_[i], boost::asio::buffer(bind));
    std::unique_lock<std::mutex> lock(mutex_);
    // Each client waits for its slot before the next one connects. OnCommand fills the slot on the
    // loop thread, hence the mutex and the condition variable.
    const bool ok = bound_.wait_for(lock, std::chrono::seconds(30), [&] { return sessions_[i] != nullptr; });
    FUZZ_CHECK(ok, "session %d was not admitted", i);
  }
  // From here on the loop runs on the caller's thread, in RunOnLoop and
  // Settle: no thread hand-over per command. Nothing is accepted any more.
  server_->Stop();
  loop_.join();
  // A stopped io_context returns from poll at once without running anything until it is restarted.
  server_->IoContext().restart();
  for (int i = 0; i < SessionCount; ++i) {
    // No client has read anything yet, so a cipher built from the session's key and IV starts with
    // the first frame read.
    clientCiphers_[i] = std::make_unique<Encrypter>(sessions_[i]->Cipher().KeyMaterial());
    clients_[i]->non_blocking(true);
  }
  Reset();
}

// The handler was built from the server and the account store, so it goes before both. The
// sessions are released while the server still exists.
CommandFixture::~CommandFixture() {
  handler_.reset();
  for (auto& session : sessions_) session.reset();
  server_.reset();
  accounts_.reset();
  for (auto& client : clients_) client.reset();
}

// Calls the job directly on the calling thread, then lets poll run whatever is ready without
// waiting for more.
void CommandFixture::RunOnLoop(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, "exception left the handler: %s", e.what());
  } catch (...) {
    FUZZ_CHECK(false, "unknown exception left the handler");
  }
  server_->IoContext().poll();
}

void CommandFixture::OnCommand(kavora::wire::Command command, const std::weak_ptr<kavora::transport::Session>& from) {
  const std::string& body = command.Body();
  if (command.Header() == 0 && body.rfind(BindPrefix, 0) == 0) {
    const int index = std::stoi(body.substr(BindPrefix.size()));
    std::lock_guard<std::mutex> lock(mutex_);
    // The first bind for a slot wins, and an index out of range is ignored. If the session has
    // already expired the slot stays null and the constructor keeps waiting.
    if (index >= 0 && index < SessionCount && !sessions_[index]) sessions_[index] = from.lock();
    bound_.notify_all();
    return;
  }
  if (handler_) handler_->Receive(std::move(command), from);
}

void CommandFixture::Reset() {
  // Drains logins and frames left from the previous input, so that they are not counted under the
  // next one.
  Settle();
  RunOnLoop([this] {
    // Dropped before the assignment below destroys the account store it was built on.
    handler_.reset();
    accounts_ = std::make_unique<AccountManager>(std::chrono::hours(24));
    handler_ = std::make_unique<CommandHandler>(*server_, *accounts_, *signature_, config_);
    for (int i = 0; i < SessionCount; ++i) {
      UserId user = 0;
      if (i < BoundSessions) {
        user = accounts_->CreateUser("fixture key " + std::to_string(i));
        accounts_->SetOnline(user);
      }
      // A new handler: no connection has a player record yet (UDP port 0).
      sessions_[i]->SetUserId(user);
    }
  });
  for (auto& list : received_) list.clear();
}

void CommandFixture::Deliver(int32_t header, std::string body, int target) {
  RunOnLoop([&] {
    if (target < 0 && header == kavora::wire::number::Logout) {
      // A connection closing for the user in the body's first four bytes.
      std::string_view rest = body;
      // A body shorter than four bytes cannot hold an id and counts as NoUser.
      handler_->Closed({}, rest.size() >= 4 ? kavora::wire::TakeU32(rest) : kavora::wire::NoUser);
      return;
    }
    // Any target from 0 up picks a session by remainder: with four sessions, 6 means session 2.
    handler_->Receive(kavora::wire::Command(header, std::move(body)),
                      target < 0 ? std::weak_ptr<kavora::transport::Session>() : sessions_[target % SessionCount]);
  });
}

// The ids are read before RunOnLoop polls, so a change made by work still queued shows up in the
// next call.
std::array<UserId, CommandFixture::SessionCount> CommandFixture::BoundUsers() {
  std::array<UserId, SessionCount> users{};
  RunOnLoop([&] {
    for (int i = 0; i < SessionCount; ++i) users[i] = sessions_[i]->User();
  });
  return users;
}

const std::array<std::vector<kavora::wire::DecodedFrame>, CommandFixture::SessionCount>& CommandFixture::Settle() {
  // Login replies come back from the workers; the markers must follow them.
  const auto loginDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handler_ && handler_->PendingLogins() > 0) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < loginDeadline, "a login reply did not come back from its worker");
    server_->IoContext().run_one_for(std::chrono::milliseconds(1));
  }
  // A session's frames arrive in the order they were sent, so once its marker is read, everything
  // sent before it has been read too.
  RunOnLoop([this] {
    for (auto& session : sessions_) session->Send(kavora::wire::Command(MarkerHeader, std::string(MarkerBody)));
  });
  std::array<bool, SessionCount> done{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    bool progress = false;
    for (int i = 0; i < SessionCount; ++i) {
      // A finished session is not read again, because ReadUntilMarker would then look for a second
      // marker.
      if (!done[i]) {
        const std::size_t before = pending_[i].size() + received_[i].size();
        done[i] = ReadUntilMarker(i);
        progress = progress || pending_[i].size() + received_[i].size() != before;
      }
      all = all && done[i];
    }
    if (all) return received_;
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "a session's frames did not arrive: its queue stalled");
    // Nothing ran and no bytes came in, so wait up to 1 ms for a handler instead of spinning.
    if (server_->IoContext().poll() == 0 && !progress) {
      server_->IoContext().run_one_for(std::chrono::milliseconds(1));
    }
  }
}

// Bytes collect in pending_ across calls, so a frame may arrive in pieces. With "AB", a delimiter
// and "CD" pending, "AB" is decoded and "CD" waits for the rest of its frame.
bool CommandFixture::ReadUntilMarker(int index) {
  std::string& pending = pending_[index];
  char chunk[64 * 1024];
  for (;;) {
    std::size_t end;
    while ((end = pending.find(static_cast<char>(kavora::wire::FrameDelimiter))) != std::string::npos) {
      std::string frame = pending.substr(0, end);
      pending.erase(0, end + 1);
      FUZZ_CHECK(!frame.empty(), "the server sent an empty frame to session %d", index);
      kavora::wire::DecodedFrame decoded;
      try {
        // The cipher carries its state from frame to frame, so frames are decoded strictly in
        // arrival order, the marker included.
        decoded = kavora::wire::DecodeFrame(frame, *clientCiphers_[index]);
      } catch (const std::exception& e) {
        FUZZ_CHECK(false, "session %d received a frame that does not decode: %s", index, e.what());
      }
      // Header and body must both match; a frame with the same header but another body is recorded
      // as a reply. Bytes after the marker stay in pending_ for the next Settle.
      if (decoded.header == MarkerHeader && decoded.body == MarkerBody) return true;
      received_[index].push_back(std::move(decoded));
      FUZZ_CHECK(received_[index].size() < 100000, "session %d flooded", index);
    }
    boost::system::error_code error;
    const std::size_t n = clients_[index]->read_some(boost::asio::buffer(chunk), error);
    // The sockets are non-blocking, so this means there is no more data for now. Any other error,
    // end of file included, fails the check below.
    if (error == boost::asio::error::would_block) return false;
    FUZZ_CHECK(!error, "client %d read failed before the marker: %s", index, error.message().c_str());
    pending.append(chunk, n);
  }
}
