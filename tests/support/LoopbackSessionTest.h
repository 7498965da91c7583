#pragma once

// A started session on one end of a loopback connection and a blocking peer
// on the other, for the tests of the session and its send path: the fixture
// drives the session's loop a step at a time (RunUntil), writes as the peer
// and reads back what the session sent, decoded with the peer's own cipher.

#include <kavora/crypto/Encrypter.h>
#include <kavora/transport/ConnectionEvent.h>
#include <kavora/transport/ReceiveLimits.h>
#include <kavora/transport/Session.h>
#include <kavora/wire/Command.h>
#include <kavora/wire/Frame.h>
#include "support/LogCapture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kavora::transport::fixture {

using namespace kavora::crypto;
using namespace kavora::wire;

// The derived part the server defines, reduced to what reading needs.
class LoopbackSession : public Session {
 public:
  using Session::Session;
  void Start() override {
    SetAlive();
    SetRemoteAddress(Socket().remote_endpoint().address().to_string());
    StartReading();
  }
};

inline const std::string Stuffable = "x\x7E\x7D\x7E";

inline std::string RandomBytes(std::size_t n, unsigned seed = 3) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// A started session on one end of a loopback connection and a blocking peer
// socket on the other. The session's loop runs only inside RunUntil.
class LoopbackSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::asio::ip::tcp::acceptor acceptor(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    session_ = std::make_shared<LoopbackSession>(io_, limits_);
    peer_.connect(acceptor.local_endpoint());
    acceptor.accept(session_->Socket());
    session_->SetHandler(std::make_shared<Session::Handler>([this](ConnectionEvent event) {
      if (event.kind == ConnectionEvent::Kind::Command) {
        received_.push_back(event.command);
        senders_.push_back(event.session);
      }
      if (event.kind == ConnectionEvent::Kind::Closed) closes_.push_back(event);
    }));
    session_->Start();
  }

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Lets whatever is ready run, for checks that something did not happen.
  void RunBriefly() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) io_.run_one_for(std::chrono::milliseconds(10));
  }

  // Writes while the loop runs, so large writes cannot stall on full buffers.
  void PeerWrite(const std::string& bytes) {
    bool done = false;
    boost::asio::async_write(peer_, boost::asio::buffer(bytes), [&](const boost::system::error_code& error, std::size_t) {
      EXPECT_FALSE(error) << error.message();
      done = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }, std::chrono::seconds(20)));
  }

  // The next raw frame (stuffed, without its delimiter) the peer receives;
  // the loop runs meanwhile so that the session can go on writing.
  std::string PeerReadRaw() {
    bool done = false;
    std::size_t length = 0;
    boost::asio::async_read_until(peer_, peerBuffer_, static_cast<char>(FrameDelimiter),
                                  [&](const boost::system::error_code& error, std::size_t n) {
                                    EXPECT_FALSE(error) << error.message();
                                    length = n;
                                    done = true;
                                  });
    EXPECT_TRUE(RunUntil([&] { return done; }));
    std::string frame(static_cast<const char*>(peerBuffer_.data().data()), length == 0 ? 0 : length - 1);
    peerBuffer_.consume(length);
    return frame;
  }
  // The same decoded with the peer's own incoming stream.
  DecodedFrame PeerRead() { return DecodeFrame(PeerReadRaw(), peerCipher()); }

  Encrypter& peerCipher() {
    if (!peerCipher_) peerCipher_ = std::make_unique<Encrypter>(session_->Cipher().KeyMaterial());
    return *peerCipher_;
  }

  // Runs the job as a handler on the loop, as the server's senders run.
  void OnLoop(const std::function<void()>& job) {
    bool done = false;
    boost::asio::post(io_, [&] {
      job();
      done = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }));
  }

  const std::vector<ConnectionEvent>& Closes() const { return closes_; }

  LogCapture log_;
  // Receive limits for the session, set before SetUp; none by default.
  std::shared_ptr<const ReceiveLimits> limits_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket peer_{io_};
  boost::asio::streambuf peerBuffer_;
  std::unique_ptr<Encrypter> peerCipher_;
  std::shared_ptr<LoopbackSession> session_;
  std::vector<Command> received_;
  // The connection each command came from, beside it.
  std::vector<std::weak_ptr<Session>> senders_;
  std::vector<ConnectionEvent> closes_;
};

}  // namespace kavora::transport::fixture
