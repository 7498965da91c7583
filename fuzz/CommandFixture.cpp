#include "CommandFixture.h"

#include "FuzzCheck.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <limits>

namespace {

constexpr std::string_view kBindPrefix = "fixture-bind:";
// A header the server never sends: marks the end of what a Settle waits for.
constexpr int32_t kMarkerHeader = 238;
constexpr std::string_view kMarkerBody = "fixture-marker";

}  // namespace

CommandFixture& CommandFixture::Instance() {
  static std::unique_ptr<CommandFixture> fixture(new CommandFixture());
  return *fixture;
}

CommandFixture::CommandFixture() {
  config_.port = 0;
  config_.capacity = 64;
  config_.receive_limit_1 = std::numeric_limits<int32_t>::max();
  config_.receive_limit_2 = std::numeric_limits<int32_t>::max();
  config_.stage = "stage:Fuzz";

  signature_ = std::make_unique<Signature>();
  server_ = std::make_unique<network::Server>(config_);
  // No removal timer may fire while a target runs: users vanish only then.
  accounts_ = std::make_unique<AccountManager>(std::chrono::hours(24));
  handler_ = std::make_unique<CommandHandler>(*server_, *accounts_, *signature_, config_);

  auto dispatch = std::make_shared<network::Server::Handler>([this](network::Command c) { OnCommand(std::move(c)); });
  loop_ = std::thread([this, dispatch] { server_->Start(dispatch); });

  const uint16_t port = server_->LocalPort();
  for (int i = 0; i < kSessions; ++i) {
    clients_[i] = std::make_unique<boost::asio::ip::tcp::socket>(clientIo_);
    clients_[i]->connect({boost::asio::ip::address_v4::loopback(), port});
    timeval timeout{10, 0};
    setsockopt(clients_[i]->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string bind = network::EncodeFrame(0, std::string(kBindPrefix) + std::to_string(i), nullptr);
    boost::asio::write(*clients_[i], boost::asio::buffer(bind));
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok = bound_.wait_for(lock, std::chrono::seconds(30), [&] { return sessions_[i] != nullptr; });
    FUZZ_CHECK(ok, "session %d was not admitted", i);
  }
  RunOnLoop([this] {
    for (int i = 0; i < kSessions; ++i) {
      clientCiphers_[i] = std::make_unique<Encrypter>(sessions_[i]->GetEncrypter().KeyMaterial());
    }
  });
  Reset();
}

CommandFixture::~CommandFixture() {
  server_->Stop();
  loop_.join();
  handler_.reset();
  for (auto& session : sessions_) session.reset();
  server_.reset();
  accounts_.reset();
  for (auto& client : clients_) client.reset();
}

void CommandFixture::RunOnLoop(const std::function<void()>& job) {
  std::promise<void> done;
  boost::asio::post(server_->IoContext(), [&] {
    try {
      job();
    } catch (const std::exception& e) {
      FUZZ_CHECK(false, "exception left the handler: %s", e.what());
    } catch (...) {
      FUZZ_CHECK(false, "unknown exception left the handler");
    }
    done.set_value();
  });
  done.get_future().wait();
}

void CommandFixture::OnCommand(network::Command command) {
  const std::string& body = command.Body();
  if (command.Header() == 0 && body.rfind(kBindPrefix, 0) == 0) {
    const int index = std::stoi(body.substr(kBindPrefix.size()));
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= 0 && index < kSessions && !sessions_[index]) sessions_[index] = command.Session().lock();
    bound_.notify_all();
    return;
  }
  if (handler_) (*handler_)(std::move(command));
}

void CommandFixture::Reset() {
  Settle();
  RunOnLoop([this] {
    handler_.reset();
    accounts_ = std::make_unique<AccountManager>(std::chrono::hours(24));
    handler_ = std::make_unique<CommandHandler>(*server_, *accounts_, *signature_, config_);
    for (int i = 0; i < kSessions; ++i) {
      UserId user = 0;
      if (i < kBoundSessions) {
        user = accounts_->CreateUser("fixture key " + std::to_string(i));
        accounts_->SetOnline(user);
      }
      sessions_[i]->SetUserId(static_cast<int32_t>(user));
      sessions_[i]->SetUdpPort(0);
    }
  });
  for (auto& list : received_) list.clear();
}

void CommandFixture::Deliver(int32_t header, std::string body, int target) {
  RunOnLoop([&] {
    network::Command command = target < 0 ? network::Command(header, std::move(body))
                                          : network::Command(header, std::move(body), sessions_[target % kSessions]);
    (*handler_)(std::move(command));
  });
}

std::array<int32_t, CommandFixture::kSessions> CommandFixture::BoundUsers() {
  std::array<int32_t, kSessions> users{};
  RunOnLoop([&] {
    for (int i = 0; i < kSessions; ++i) users[i] = sessions_[i]->GetUserId();
  });
  return users;
}

const std::array<std::vector<network::DecodedFrame>, CommandFixture::kSessions>& CommandFixture::Settle() {
  RunOnLoop([this] {
    for (auto& session : sessions_) session->Send(network::Command(kMarkerHeader, std::string(kMarkerBody)));
  });
  for (int i = 0; i < kSessions; ++i) ReadUntilMarker(i);
  return received_;
}

void CommandFixture::ReadUntilMarker(int index) {
  std::string& pending = pending_[index];
  char chunk[64 * 1024];
  for (;;) {
    std::size_t end;
    while ((end = pending.find(static_cast<char>(network::FrameDelimiter))) != std::string::npos) {
      std::string frame = pending.substr(0, end);
      pending.erase(0, end + 1);
      FUZZ_CHECK(!frame.empty(), "the server sent an empty frame to session %d", index);
      network::DecodedFrame decoded;
      try {
        decoded = network::DecodeFrame(frame, *clientCiphers_[index]);
      } catch (const std::exception& e) {
        FUZZ_CHECK(false, "session %d received a frame that does not decode: %s", index, e.what());
      }
      if (decoded.header == kMarkerHeader && decoded.body == kMarkerBody) return;
      received_[index].push_back(std::move(decoded));
      FUZZ_CHECK(received_[index].size() < 100000, "session %d flooded", index);
    }
    boost::system::error_code error;
    const std::size_t n = clients_[index]->read_some(boost::asio::buffer(chunk), error);
    FUZZ_CHECK(!error, "client %d read failed before the marker: %s", index, error.message().c_str());
    pending.append(chunk, n);
  }
}
