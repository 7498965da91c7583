#include <kavora/listener/Server.h>

#include <kavora/wire/CommandNumber.h>
#include <kavora/wire/Encoding.h>
#include <kavora/listener/ListenLimits.h>
#include <kavora/transport/Limits.h>
#include <kavora/transport/ServerSession.h>
#include <kavora/server/ConfigReload.h>
#include <kavora/server/MetricsPage.h>
#include "support/LogCapture.h"
#include "support/RawTcpClient.h"
#include "support/RawUdpSocket.h"
#include "support/WaitUntil.h"

#include <boost/asio/post.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <optional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kavora::base;
using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::transport;
using namespace kavora::listener;
using namespace kavora::server;

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;

// Test-only commands the recording handler understands.
constexpr uint8_t BindUser = 0x40;  // body: 32-bit user id to bind to the sender
constexpr uint8_t Payload = 0x50;
constexpr uint8_t Marker = 0x51;
constexpr uint8_t Filler = 0x52;

const std::string WelcomeFrame(1, static_cast<char>(kavora::wire::number::Welcome));
const std::string ServerFullFrame(1, static_cast<char>(kavora::wire::number::ServerFull));

struct Received {
  int32_t header;
  std::string body;
  std::weak_ptr<Session> session;
  // A closed connection, and the user it was bound to.
  bool closed = false;
  kavora::wire::UserId closedUser = kavora::wire::NoUser;
};

// One server on a system-chosen port, its loop on a thread of its own, and a
// handler that records every command it is given.
class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override { StopServer(); }

  void MakeServer(Config config, std::size_t writeBudget = kavora::transport::MaxTotalQueuedWriteBytes) {
    config.port = 0;
    server_ = std::make_unique<Server>(config, writeBudget);
    port_ = server_->LocalPort();
  }

  // With no handler given, the recording one.
  void Run(std::shared_ptr<Server::Handler> handler = nullptr) {
    if (!handler) {
      handler = std::make_shared<Server::Handler>([this](ConnectionEvent event) { Record(std::move(event)); });
    }
    thread_ = std::thread([this, handler] { server_->Start(handler); });
  }

  void StartServer(Config config = Config{}) {
    MakeServer(std::move(config));
    Run();
  }

  void StopServer() {
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
    server_.reset();
    std::lock_guard lock(mutex_);
    received_.clear();
  }

  // Runs `work` on the loop thread and waits for it.
  void OnLoop(std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(server_->IoContext(), [done, work = std::move(work)] {
      work();
      done->set_value();
    });
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  }

  std::unique_ptr<RawTcpClient> Admit(const std::string& source = "") {
    auto client = std::make_unique<RawTcpClient>(port_, source);
    EXPECT_EQ(client->ReadFrame(), WelcomeFrame);
    return client;
  }

  // Binds `id` to the client's session and returns the session.
  std::weak_ptr<Session> Bind(RawTcpClient& client, uint32_t id) {
    // Clients bind one after another, so this client's is the next one.
    const std::size_t from = CommandCount();
    client.SendFrame(BindUser, kavora::wire::EncodeU32(id));
    const auto bound = WaitForCommand(
        [&](const Received& r) { return r.header == BindUser && r.body == kavora::wire::EncodeU32(id); }, 5s, from);
    EXPECT_TRUE(bound.has_value()) << "user " << id << " not bound";
    return bound ? bound->session : std::weak_ptr<Session>{};
  }

  // The first match among the commands recorded from index `from` on.
  std::optional<Received> WaitForCommand(const std::function<bool(const Received&)>& match,
                                         std::chrono::milliseconds timeout = 5s, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Received> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < received_.size(); ++i) {
        if (match(received_[i])) {
          found = received_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::size_t CommandCount() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

  // Waits for Start to return without calling Stop.
  void JoinLoop() { thread_.join(); }

  bool AnyCommand(int32_t header) {
    std::lock_guard lock(mutex_);
    for (const auto& r : received_) {
      if (r.header == header) return true;
    }
    return false;
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  LogCapture log_;

 private:
  void Record(ConnectionEvent event) {
    if (event.kind == ConnectionEvent::Kind::Closed) {
      {
        std::lock_guard lock(mutex_);
        received_.push_back({-1, {}, event.session, true, event.userId});
      }
      changed_.notify_all();
      return;
    }
    if (event.kind != ConnectionEvent::Kind::Command) return;
    const Command& command = event.command;
    auto session = event.session.lock();
    if (command.Header() == BindUser && session) {
      std::string_view body = command.Body();
      session->SetUserId(kavora::wire::TakeU32(body));
    }
    {
      std::lock_guard lock(mutex_);
      received_.push_back({command.Header(), command.Body(), event.session});
    }
    changed_.notify_all();
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
};

// Connections to local port `port` the kernel still holds, established or
// half open, as /proc/net lists them (listeners not counted). One waiting
// in the backlog leaves the list once the kernel has taken in its reset.
int KernelConnectionsOnPort(uint16_t port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      const bool open = state == "01" || state == "03";  // ESTABLISHED, SYN_RECV
      if (open && std::stoul(local.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

// The line written right after the first `line` from `from` on, or "".
std::string LineAfter(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
  for (std::size_t i = from; i + 1 < lines.size(); ++i) {
    if (lines[i] == line) return lines[i + 1];
  }
  return "";
}

// Headers of the frames before the next Marker frame.
std::vector<int> HeadersUntilMarker(RawTcpClient& client) {
  std::vector<int> headers;
  for (;;) {
    const auto frame = client.ReadFrame();
    if (!frame || frame->empty()) {
      ADD_FAILURE() << "no marker frame";
      return headers;
    }
    const int header = static_cast<uint8_t>((*frame)[0]);
    if (header == Marker) return headers;
    headers.push_back(header);
  }
}

bool Contains(const std::vector<int>& headers, int header) {
  return std::find(headers.begin(), headers.end(), header) != headers.end();
}

// A bind that fails names the socket, its address and port, then gives the
// plain system text.
TEST_F(ServerTest, BusyPortsFailAtBindNamingTheSocket) {
  StartServer();
  ASSERT_NE(port_, 0);
  boost::asio::io_context io;
  // A UDP port taken while its TCP port is free: the pick of port 0 for UDP
  // is tried until its TCP twin is free too (other tests' connections take
  // ports as they run).
  std::optional<boost::asio::ip::udp::socket> udp;
  uint16_t udpPort = 0;
  for (int attempt = 0; attempt < 100 && udpPort == 0; ++attempt) {
    udp.emplace(io, boost::asio::ip::udp::endpoint{boost::asio::ip::udp::v4(), 0});
    const uint16_t picked = udp->local_endpoint().port();
    boost::system::error_code error;
    boost::asio::ip::tcp::acceptor twin(io);
    twin.open(boost::asio::ip::tcp::v4(), error);
    if (!error) twin.bind({boost::asio::ip::tcp::v4(), picked}, error);
    if (!error) udpPort = picked;
  }
  ASSERT_NE(udpPort, 0);
  boost::asio::ip::tcp::acceptor metricsTaken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t metricsPort = metricsTaken.local_endpoint().port();

  const auto bindError = [](const std::function<void()>& bind) -> std::string {
    try {
      bind();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  const struct {
    std::function<void()> bind;
    std::string expected;
  } cases[] = {
      {[&] {
         Config taken;
         taken.port = port_;
         Server second(taken);
       },
       "bind: Address already in use (game TCP socket 0.0.0.0:" + std::to_string(port_) + ")"},
      {[&] {
         Config taken;
         taken.port = udpPort;
         Server second(taken);
       },
       "bind: Address already in use (status UDP socket 0.0.0.0:" + std::to_string(udpPort) + ")"},
      {[&] {
         Config config;
         config.port = 0;
         config.address = "127.0.0.1";
         Server free(config);
         ConfigReload reload("no_such_config.json", config, {}, free);
         MetricsPage page(free.IoContext(), {boost::asio::ip::make_address("127.0.0.1"), metricsPort}, free, reload);
       },
       "bind: Address already in use (metrics TCP socket 127.0.0.1:" + std::to_string(metricsPort) + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(bindError(c.bind), c.expected);
}

TEST_F(ServerTest, CapacityRefusesWithServerFullThenCloses) {
  const struct {
    int32_t capacity;
    int admitted;
  } cases[] = {{2, 2}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    Config config;
    config.capacity = c.capacity;
    const std::size_t mark = log_.Lines().size();
    const int activeBefore = log_.Count("INFO: Active connection: " + std::to_string(c.admitted));
    StartServer(config);
    std::vector<std::unique_ptr<RawTcpClient>> clients;
    for (int i = 0; i < c.admitted; ++i) clients.push_back(Admit());

    RawTcpClient refused(port_);
    EXPECT_EQ(refused.ReadFrame(), ServerFullFrame);
    std::string after;
    EXPECT_TRUE(refused.WaitClosed(5s, &after));
    EXPECT_EQ(after, "");

    // One line per accept: the admitted ones count up to the capacity, the
    // refused one repeats the last count.
    const std::string active = "INFO: Active connection: " + std::to_string(c.admitted);
    ASSERT_TRUE(log_.WaitFor(active, activeBefore + (c.admitted > 0 ? 2 : 1)));
    EXPECT_EQ(LineAfter(log_.Lines(), "INFO: Refused Session", mark), active);
    StopServer();
  }
}

TEST_F(ServerTest, WaitingConnectionsAreTakenInOneTurnEachCheckedOnItsOwn) {
  constexpr int Burst = kavora::listener::MaxAcceptsPerTurn + 4;
  Config config;
  config.capacity = kavora::listener::MaxAcceptsPerTurn + 2;
  MakeServer(config);
  // All of them wait in the listen queue before the loop runs.
  std::vector<std::unique_ptr<RawTcpClient>> clients;
  for (int i = 0; i < Burst; ++i) clients.push_back(std::make_unique<RawTcpClient>(port_));

  // A job posted at the first admission runs after the handler that took
  // it: by then every connection of that turn has been admitted.
  int opened = 0;
  std::promise<int> openedInFirstTurn;
  Run(std::make_shared<Server::Handler>([&](ConnectionEvent event) {
    if (event.kind != ConnectionEvent::Kind::Opened) return;
    if (opened++ == 0) boost::asio::post(server_->IoContext(), [&] { openedInFirstTurn.set_value(opened); });
  }));
  auto firstTurn = openedInFirstTurn.get_future();
  ASSERT_EQ(firstTurn.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(firstTurn.get(), kavora::listener::MaxAcceptsPerTurn);

  // In queue order: admitted up to the capacity, refused after it, the
  // ones past the turn's limit too.
  for (int i = 0; i < Burst; ++i) {
    EXPECT_EQ(clients[i]->ReadFrame(), i < config.capacity ? WelcomeFrame : ServerFullFrame) << "connection " << i;
  }
  const std::size_t refused = Burst - config.capacity;
  EXPECT_TRUE(log_.WaitFor("INFO: Active connection: " + std::to_string(config.capacity), refused + 1));
  EXPECT_EQ(log_.Count("INFO: Refused Session"), refused);
  RawTcpClient late(port_);
  EXPECT_EQ(late.ReadFrame(), ServerFullFrame);
  StopServer();  // the handler refers to this test's locals
}

TEST_F(ServerTest, EndedSessionThatStillExistsDoesNotCountAgainstCapacity) {
  Config config;
  config.capacity = 1;
  StartServer(config);
  auto first = Admit();
  const auto firstSession = Bind(*first, 5);

  // Keep the ended session alive, as a pending operation or a handler might.
  std::shared_ptr<Session> held;
  OnLoop([&] { held = firstSession.lock(); });
  ASSERT_TRUE(held);
  first->Close();
  ASSERT_TRUE(WaitForCommand([](const Received& r) {
    return r.closed && r.closedUser == 5;
  }));

  auto second = Admit();
  EXPECT_TRUE(log_.WaitFor("INFO: Active connection: 1", 2));
  EXPECT_EQ(log_.Count("INFO: Refused Session"), 0);
  OnLoop([&] { held.reset(); });
}

TEST_F(ServerTest, WriteQueuesOverTheBudgetEndTheLongestFirst) {
  MakeServer(Config{}, 8u << 20);
  Run();
  std::vector<std::unique_ptr<RawTcpClient>> readers;
  std::vector<std::weak_ptr<Session>> sessions;
  for (uint32_t id = 1; id <= 3; ++id) {
    readers.push_back(Admit());
    sessions.push_back(Bind(*readers.back(), id));
  }
  std::mt19937 random(11);
  std::string incompressible(1 << 20, '\0');
  for (auto& ch : incompressible) ch = static_cast<char>(random());

  // All queued within one handler, before anything is written: 6 + 3 + 1 MiB.
  OnLoop([&] {
    const int megabytes[] = {6, 3, 1};
    for (int i = 0; i < 3; ++i) {
      auto session = sessions[i].lock();
      for (int k = 0; k < megabytes[i]; ++k) session->Send(Command(Filler, incompressible));
    }
  });
  ASSERT_TRUE(WaitForCommand([](const Received& r) {
    return r.closed && r.closedUser == 1;
  }));
  bool othersAlive = false;
  OnLoop([&] { othersAlive = sessions[1].lock()->IsAlive() && sessions[2].lock()->IsAlive(); });
  EXPECT_TRUE(othersAlive);
  std::vector<std::string> ended;
  for (const auto& line : log_.Lines()) {
    if (line.find("ending the longest") != std::string::npos) ended.push_back(line);
  }
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].rfind("ERROR: Write queues hold ", 0), 0u) << ended[0];
  EXPECT_NE(ended[0].find(", over 8388608; ending the longest, "), std::string::npos) << ended[0];
  EXPECT_NE(ended[0].find(" bytes to 127.0.0.1"), std::string::npos) << ended[0];
}

TEST_F(ServerTest, BlockedAddressIsClosedSilentlyOthersAdmitted) {
  Config config;
  config.blocking_address_patterns = {"192.168.*", "127.*.2"};
  StartServer(config);

  RawTcpClient blocked(port_, "127.0.0.2");
  std::string sent;
  EXPECT_TRUE(blocked.WaitClosed(5s, &sent));
  EXPECT_EQ(sent, "");
  ASSERT_TRUE(log_.WaitFor("INFO: Active connection: 0"));
  EXPECT_EQ(LineAfter(log_.Lines(), "INFO: Blocked IP Address: 127.0.0.2"), "INFO: Active connection: 0");

  auto admitted = Admit("127.0.0.3");
  EXPECT_TRUE(log_.WaitFor("INFO: Active connection: 1"));
  EXPECT_EQ(log_.Count("INFO: Blocked IP Address: 127.0.0.3"), 0);
}

TEST_F(ServerTest, ConnectionFailingDuringAdmissionEndsOnlyItself) {
  MakeServer(Config{});
  // Reset while still in the backlog, so that admission finds it gone.
  RawTcpClient broken(port_);
  broken.Reset();
  ASSERT_TRUE(WaitUntil([&] { return KernelConnectionsOnPort(port_) == 0; })) << "the reset never arrived";
  Run();

  auto next = Admit();
  const auto lines = log_.Lines();
  const auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ERROR: ", 0) == 0; });
  ASSERT_NE(error, lines.end()) << "no admission error was logged";
  EXPECT_TRUE(error->rfind("ERROR: remote_endpoint: ", 0) == 0 || error->rfind("ERROR: set_option: ", 0) == 0) << *error;
  EXPECT_EQ(error->find('['), std::string::npos) << "library suffix in " << *error;
}

// Every session's window starts when the server is started, so a frame sent
// at once is counted over one second: its stuffed length is its rate.
TEST_F(ServerTest, ReceiveLimitsDropAndBanishStrictlyAboveTheLimits) {
  enum Outcome { Delivered, Dropped, Banished };
  const struct {
    uint8_t header;
    std::size_t frameBytes;
    Outcome outcome;
  } cases[] = {
      {kavora::wire::number::StateUpdate, 60, Delivered},
      {kavora::wire::number::StateUpdate, 80, Dropped},
      {kavora::wire::number::StateUpdate, 100, Dropped},
      {kavora::wire::number::StateUpdate, 150, Banished},
      // A Logout frame from a client is client traffic and is checked too.
      {kavora::wire::number::Logout, 20, Delivered},
      {kavora::wire::number::Logout, 150, Banished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "header " << int(c.header) << ", " << c.frameBytes << " bytes");
    StartServer();  // limits 60 and 100
    auto client = Admit();
    const std::string body(c.frameBytes - 1, 'a');
    client->SendFrame(c.header, body);
    const auto fromClient = [&](const Received& r) { return r.header == c.header && r.body == body; };

    switch (c.outcome) {
      case Delivered:
        EXPECT_TRUE(WaitForCommand(fromClient));
        break;
      case Dropped: {
        EXPECT_TRUE(log_.WaitFor("INFO: Receive limit exceeded: 0: " + std::to_string(c.frameBytes) + " byte/s"));
        // Still open: a later send reaches the client.
        OnLoop([&] { server_->SendToAll(Command(Marker, "")); });
        EXPECT_EQ(HeadersUntilMarker(*client), std::vector<int>{});
        EXPECT_FALSE(WaitForCommand(fromClient, 0ms));
        break;
      }
      case Banished:
        EXPECT_TRUE(log_.WaitFor("INFO: Banished session: 0"));
        EXPECT_TRUE(client->WaitClosed());
        EXPECT_TRUE(WaitForCommand([](const Received& r) {
          return r.closed && r.closedUser == 0;
        }));
        EXPECT_FALSE(WaitForCommand(fromClient, 0ms));
        break;
    }
    StopServer();
  }
}

TEST_F(ServerTest, SendFormsPickTheirReceivers) {
  StartServer();
  std::map<std::string, std::unique_ptr<RawTcpClient>> clients;
  std::map<std::string, std::weak_ptr<Session>> sessions;
  // In admission order: b is older than e, both user 2; c and d have no user.
  for (const auto& [name, id] : std::vector<std::pair<std::string, uint32_t>>{
           {"a", 1}, {"b", 2}, {"c", 0}, {"d", 0}, {"e", 2}}) {
    clients[name] = Admit();
    sessions[name] = Bind(*clients[name], id);
  }

  const Command payload(Payload, "twelve bytes");
  const auto expectReceivers = [&](const std::function<void()>& send, const std::vector<std::string>& expected) {
    OnLoop([&] {
      send();
      server_->SendToAll(Command(Marker, ""));
    });
    for (const auto& [name, client] : clients) {
      if (!client) continue;
      const bool wanted = std::find(expected.begin(), expected.end(), name) != expected.end();
      const auto headers = HeadersUntilMarker(*client);
      std::string shown;
      for (int h : headers) shown += std::to_string(h) + " ";
      EXPECT_EQ(Contains(headers, Payload), wanted) << "receiver " << name << " got " << shown;
    }
  };

  const struct {
    const char* name;
    std::function<void()> send;
    std::vector<std::string> receivers;
  } cases[] = {
      {"all", [&] { server_->SendToAll(payload); }, {"a", "b", "c", "d", "e"}},
      {"others from user 1", [&] { server_->SendToOthers(payload, *sessions["a"].lock()); }, {"b", "c", "d", "e"}},
      {"others from user 2", [&] { server_->SendToOthers(payload, *sessions["b"].lock()); }, {"a", "c", "d"}},
      {"others from user 0", [&] { server_->SendToOthers(payload, *sessions["c"].lock()); }, {"a", "b", "e"}},
      {"throttled from user 0", [&] { server_->SendToOthersThrottled(payload, *sessions["c"].lock()); }, {"a", "b", "e"}},
      {"user 2 is the older session", [&] { server_->SendToUser(payload, 2); }, {"b"}},
      {"user 0 is the oldest unbound session", [&] { server_->SendToUser(payload, 0); }, {"c"}},
      {"unknown user", [&] { server_->SendToUser(payload, 9); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectReceivers(c.send, c.receivers);
  }

  // b's connection ends and leaves the registry.
  clients["b"]->Close();
  clients["b"].reset();
  ASSERT_TRUE(WaitForCommand([](const Received& r) {
    return r.closed && r.closedUser == 2;
  }));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    OnLoop([&] { gone = sessions["b"].expired(); });
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(gone);
  {
    SCOPED_TRACE("stale entry skipped, user 2 now reaches e");
    expectReceivers([&] { server_->SendToUser(payload, 2); }, {"e"});
  }

  // d has been sent more than its send-rate limit allows; the throttled form
  // skips it, the plain form does not.
  std::mt19937 random(7);
  std::string incompressible(256 * 1024, '\0');
  for (auto& byte : incompressible) byte = static_cast<char>(random());
  OnLoop([&] {
    auto d = sessions["d"].lock();
    while (d->SendRate() < SendRateLimit) d->Send(Command(Filler, incompressible));
  });
  {
    SCOPED_TRACE("throttled skips a receiver at its send limit");
    expectReceivers([&] { server_->SendToOthersThrottled(payload, *sessions["a"].lock()); }, {"c", "e"});
    expectReceivers([&] { server_->SendToOthers(payload, *sessions["a"].lock()); }, {"c", "d", "e"});
  }
}

TEST_F(ServerTest, StopFromAnotherThreadEndsStart) {
  StartServer();
  auto client = Admit();
  std::thread([this] { server_->Stop(); }).join();
  JoinLoop();
  EXPECT_EQ(log_.Count("INFO: stop server"), 1);
  server_.reset();
  // The destroyed server closed the connection without a close event.
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(ServerTest, StatusQueryGetsTheLineOtherDatagramsNothing) {
  Config config;
  config.server_name = "Q\"Name";  // inserted unescaped
  config.stage = "stage:T";
  config.capacity = 7;
  config.status_queries_per_address = 100;
  StartServer(config);
  RawUdpSocket udp;
  const auto statusWith = [](int count) {
    return "{\"nam\":\"Q\"Name\",\"ver\":\"0.1.9\",\"cnt\":" + std::to_string(count) +
           ",\"cap\":7,\"stg\":\"stage:T\"}";
  };

  udp.SendTo(port_, "\xE0");
  auto reply = udp.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, statusWith(0));
  EXPECT_EQ(reply->fromPort, port_);

  auto client = Admit();
  ASSERT_TRUE(log_.WaitFor("INFO: Active connection: 1"));
  std::string overLong(3000, 'x');
  overLong[0] = '\xE0';
  const struct {
    const char* name;
    std::string datagram;
    bool answered;
  } cases[] = {
      {"query with trailing bytes", std::string("\xE0rest", 5), true},
      {"over-long query, truncated", overLong, true},
      {"empty", "", false},
      {"blank", " ", false},
      {"zero byte", std::string(1, '\0'), false},
      {"225", "\xE1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    udp.SendTo(port_, c.datagram);
    udp.SendTo(port_, "\xE0");  // the loop still reads afterwards
    for (int i = 0; i < (c.answered ? 2 : 1); ++i) {
      reply = udp.Receive();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->bytes, statusWith(1));
    }
  }
  EXPECT_FALSE(udp.Receive(200ms)) << "a datagram that is not a query was answered";
  // The line reads the sessions, which only the loop thread may touch.
  std::string line;
  OnLoop([&] { line = server_->StatusLine(); });
  EXPECT_EQ(line, statusWith(1));
}

TEST_F(ServerTest, TestPacketsAreFiveDatagramsFromTheServerPort) {
  StartServer();
  RawUdpSocket listener;
  OnLoop([&] { server_->SendTestPackets("127.0.0.1", listener.Port()); });
  for (int i = 0; i < 5; ++i) {
    const auto packet = listener.Receive();
    ASSERT_TRUE(packet) << "packet " << i;
    EXPECT_EQ(packet->bytes, "KVR UDP Test Packet");
    EXPECT_EQ(packet->fromPort, port_);
  }
  EXPECT_FALSE(listener.Receive(200ms));
}

// A peer that vanished is found by TCP itself: a started game connection has
// keep-alive on, with the probes the protocol reference gives.
TEST(ServerSessionTest, GameConnectionsProbeAQuietPeer) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  auto session = std::make_shared<kavora::transport::ServerSession>(io);
  acceptor.accept(session->Socket());
  session->Start();
  const auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(getsockopt(session->Socket().native_handle(), level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), kavora::transport::KeepAliveIdle.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), kavora::transport::KeepAliveInterval.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), kavora::transport::KeepAliveProbes);
  session->Close();
}

TEST(StatusSocketTest, AnswersAFewQueriesASecondPerAddressAndABoundedNumberInAll) {
  using boost::asio::ip::make_address;
  boost::asio::io_context io;
  kavora::listener::StatusSocket socket(io, udp::endpoint(make_address("127.0.0.1"), 0), [] { return std::string(); });
  // Three a second per address; 50 a second in all, five at once at most.
  socket.SetPolicy({true, 3, 50});
  const udp::endpoint a(make_address("192.0.2.1"), 1000), aOtherPort(make_address("192.0.2.1"), 2000),
      aMapped(make_address("::ffff:192.0.2.1"), 1000), b(make_address("2001:db8::1"), 1000),
      bSamePrefix(make_address("2001:db8::2:3"), 1000), c(make_address("192.0.2.3"), 1000),
      d(make_address("192.0.2.4"), 1000);
  struct Query {
    const udp::endpoint& from;
    int64_t millisecond;
    bool answered;
  };
  const Query queries[] = {
      {a, 10000, true},  {aOtherPort, 10000, true}, {aMapped, 10000, true},  // one address, however written
      {a, 10000, false}, {b, 10000, true},          {bSamePrefix, 10000, true},  // one /64; five at once
      {c, 10000, false}, {c, 10020, true},                                    // one more each 20 ms
      {bSamePrefix, 10040, true}, {b, 10060, false},                          // the /64 has had its three
      {a, 11000, true},  {b, 11000, true},                                    // a new second starts afresh
  };
  int at = 0;
  for (const Query& q : queries) EXPECT_EQ(socket.Admits(q.from, q.millisecond), q.answered) << "query " << at++;

  // A forged flood of 400 sources at ten a second each leaves a querier
  // that asks 40 times, every 250 ms but never at the start of a second,
  // its share; it comes anywhere among the flood's queries.
  socket.SetPolicy({true, 10, 500});
  int answered = 0;
  for (int64_t ms = 20000; ms < 30000; ++ms) {
    const int64_t k = (ms - 20000) / 250;
    const bool asks = (ms - 20000) % 250 == 130 + k % 2;
    for (int i = 0; i < 5; ++i) {
      if (asks && i == k % 5) answered += socket.Admits(d, ms) ? 1 : 0;
      if (i == 4) break;
      const auto source = make_address("198.51.100." + std::to_string(ms % 100)).to_v4().to_uint() + i * 256;
      socket.Admits(udp::endpoint(boost::asio::ip::address_v4(source), 1), ms);
    }
  }
  // Its share is about 40 x 500 / 4000 = 5; a budget the flood uses up in
  // the first 125 ms of each second would give it none.
  EXPECT_GE(answered, 3) << "of 40";

  // The table of counted addresses is bounded: spoofed sources cannot grow it.
  socket.SetPolicy({true, 1, 1 << 30, 128});
  for (std::size_t i = 0; i < kavora::listener::StatusSocket::MaxCountedAddresses; ++i) {
    ASSERT_TRUE(socket.Admits(udp::endpoint(boost::asio::ip::address_v6(boost::asio::ip::address_v6::bytes_type{
                                                0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)}),
                                            1),
                              40000));
  }
  EXPECT_FALSE(socket.Admits(c, 40000));
  EXPECT_TRUE(socket.Admits(c, 41000));

  socket.SetPolicy({false, 3, 5});
  EXPECT_FALSE(socket.Admits(c, 50000));
}

TEST_F(ServerTest, StatusUdpOffAnswersNoQueryUntilAReloadTurnsItOn) {
  Config config;
  config.status_udp = false;
  StartServer(config);
  RawUdpSocket udp;
  udp.SendTo(port_, "\xE0");
  EXPECT_FALSE(udp.Receive(300ms)) << "answered with the status switched off";

  config.status_udp = true;
  OnLoop([&] { server_->SetConfig(config); });
  udp.SendTo(port_, "\xE0");
  const auto reply = udp.Receive();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->bytes.find("\"nam\":\"KVR Server\""), std::string::npos) << reply->bytes;
}

}  // namespace
