#include <kavora/harness/ServerProcess.h>
#include "support/ServerFixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::client;
using namespace kavora::harness;

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* ClientObject = "/KVR_SERVER_WITH_CLIENT";

// What a client program on the same machine creates; removed again on every path.
class ClientPresence {
 public:
  ClientPresence() {
    int fd = shm_open(ClientObject, O_CREAT | O_RDWR, 0600);
    if (fd < 0) {
      throw std::runtime_error("shm_open failed");
    }
    close(fd);
  }
  ~ClientPresence() { Remove(); }
  void Remove() {
    if (present_) {
      shm_unlink(ClientObject);
      present_ = false;
    }
  }

 private:
  bool present_ = true;
};

TEST(LifecycleTest, APortInUseEndsTheServerWithCodeOne) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::tcp::v4(), 0});
  holder.listen();
  const uint16_t port = holder.local_endpoint().port();

  ServerProcess server(KAVORA_SERVER_BINARY);
  server.Launch(TestConfig(port));
  // A failed start is a failure: the service manager restarts on it.
  EXPECT_EQ(server.WaitForExit(60s), 1);

  const std::string log = server.LogText();
  const auto bind = log.find("ERROR: bind of the game TCP socket to 0.0.0.0:" + std::to_string(port) + ": ");
  const auto stop = log.find("INFO: Stop Server");
  ASSERT_NE(bind, std::string::npos) << log;
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_LT(bind, stop);
  EXPECT_EQ(log.find("Stand-alone Mode"), std::string::npos) << "the mode is decided after the sockets";
}

TEST(LifecycleTest, WithAClientTheServerStopsWhenTheObjectGoes) {
  ClientPresence presence;
  ServerProcess server(KAVORA_SERVER_BINARY);
  server.Start(TestConfig);
  std::this_thread::sleep_for(5s);  // past the first presence test: the object is still there
  ASSERT_TRUE(server.Running());
  EXPECT_EQ(server.LogText().find("Stand-alone Mode"), std::string::npos);

  presence.Remove();
  EXPECT_EQ(server.WaitForExit(20s), 0);
  const std::string log = server.LogText();
  EXPECT_NE(log.find("INFO: stop server"), std::string::npos) << log;
  EXPECT_EQ(log.find("Stop Server"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
