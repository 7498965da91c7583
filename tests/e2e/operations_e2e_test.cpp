// The server as operators run it: signals, the command line, the settings in
// the log, the IPv6 bind and the metrics page.
#include "support/HttpGet.h"
#include "support/ServerFixture.h"
#include <kavora/harness/ServerProcess.h>

#include <kavora/wire/CommandNumber.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/format.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace kavora::crypto;
using namespace kavora::wire;
using namespace kavora::client;
using namespace kavora::harness;

namespace e2e {
namespace {

using namespace std::chrono_literals;

// True when the connection ends without another command arriving first.
bool ClosedWithoutCommands(kavora::client::Client& client) {
  // An empty result alone does not prove a close, since the wait may just have run out;
  // IsConnected must be false as well. A command that arrives within the 10 seconds makes this
  // false, even if the close follows right after it.
  try {
    return !client.Receive(10s).has_value() && !client.IsConnected();
  } catch (const std::exception&) {
    return true;  // a reset counts as closed
  }
}

// The text goes in before the last closing brace and starts with a comma, so TestConfig must end
// in an object that already has a member. The brace stays last, so a caller can insert another
// setting into the result the same way.
std::string WithMetrics(uint16_t port, uint16_t metricsPort) {
  std::string config = TestConfig(port);
  config.insert(config.rfind('}'), (boost::format(",\n  \"metrics_port\": %d\n") % metricsPort).str());
  return config;
}

// server_ and LoggedIn come from the fixture. With SetUp empty, a test that uses them must call
// Start or Launch itself first, with the configuration it needs.
class OperationsTest : public ServerFixture {
 protected:
  void SetUp() override {}  // each test starts its own server
};

TEST_F(OperationsTest, SigtermWithTwoClientsClosesEveryConnectionAndExitsZero) {
  server_.Start(TestConfig);
  auto first = LoggedIn();
  auto second = LoggedIn();

  // Both clients stay idle from here on. Their connections are read only after the process has
  // ended, so a command the server sent them before closing would still be found and fail the
  // check.
  server_.Signal(SIGTERM);
  EXPECT_EQ(server_.WaitForExit(30s), 0);
  EXPECT_TRUE(ClosedWithoutCommands(*first));
  EXPECT_TRUE(ClosedWithoutCommands(*second));

  const std::string log = server_.LogText();
  // The expected line ends with its newline, so nothing may follow the stage name. The port is the
  // one Start picked; the other values must agree with TestConfig, so a change there needs one
  // here.
  const std::string settings = (boost::format("INFO: Settings: address 0.0.0.0, port %d, capacity 20, receive limits "
                                              "1000000 and 2000000 byte/s, 0 blocking patterns, server name \"%s\", "
                                              "stage \"%s\"\n") %
                                server_.Port() % TestServerName % TestStage)
                                   .str();
  EXPECT_NE(log.find(settings), std::string::npos) << log;
  const auto signal = log.find("INFO: Signal SIGTERM: stopping\n");
  // Two stop lines differ only in case, and the search minds case: "stop server" must come after
  // the signal's line, and "Stop Server" must be the very last text of the log.
  const auto stop = log.find("INFO: stop server\n");
  ASSERT_NE(signal, std::string::npos) << log;
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_LT(signal, stop);
  EXPECT_TRUE(log.ends_with("INFO: Stop Server\n")) << log;
}

TEST_F(OperationsTest, SigtermDuringTheStartIsHandledOnceTheServerListens) {
  // Launch returns without waiting for the server to answer. Start would wait for a status reply,
  // and the moment this test is after, a signal during the start, would be gone.
  server_.Launch(TestConfig(ServerProcess::FreePort()));
  // The first line comes after the signals are held and before the signing
  // key, which takes longer: a fixed pause would race the program's own load.
  ASSERT_TRUE(server_.WaitForLog("INFO: Kavora Server ", 10s)) << server_.LogText();
  server_.Signal(SIGTERM);
  // The minute covers the rest of the start as well as the stop, because the held signal is acted
  // on only once the server listens.
  EXPECT_EQ(server_.WaitForExit(60s), 0);
  const std::string log = server_.LogText();
  EXPECT_NE(log.find("INFO: Signal SIGTERM: stopping\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("INFO: Stop Server\n")) << log;
}

// A graceful stop: the players go on while new clients are refused and
// readiness fails, and the server stops once the last one has left.
TEST_F(OperationsTest, SigtermWithAGraceLetsThePlayersFinishAndStopsWhenTheyHaveLeft) {
  const uint16_t metricsPort = ServerProcess::FreePort();
  server_.Start([&](uint16_t port) {
    std::string config = WithMetrics(port, metricsPort);
    // rfind finds the closing brace again after WithMetrics has put its own setting in, so the two
    // insertions follow each other and the JSON stays valid.
    config.insert(config.rfind('}'), ",\n  \"stop_grace_seconds\": 120\n");
    return config;
  });
  auto alice = LoggedIn();
  auto bob = LoggedIn();
  // Readiness is checked before the signal too; otherwise the 503 further down could come from a
  // server that was not ready in the first place.
  ASSERT_EQ(HttpGet("127.0.0.1", metricsPort, "/readyz")->status, 200);

  server_.Signal(SIGTERM);
  // Waiting for this line makes sure the signal has been handled before readiness and the refusal
  // are tested. The count is 2, alice and bob: the request made to the metrics port does not add
  // to it.
  ASSERT_TRUE(server_.WaitForLog("INFO: Stopping within 120 s: refusing new connections, 2 connections open\n", 10s));
  const auto ready = HttpGet("127.0.0.1", metricsPort, "/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "not ready: draining\n");
  EXPECT_EQ(HttpGet("127.0.0.1", metricsPort, "/livez")->status, 200);
  kavora::client::Client refused(SharedKey());
  // The refusal comes as a command and not as a failed connect: the listener still accepts, and
  // the first thing the client reads is ServerFull where a player would get Welcome.
  refused.Connect("127.0.0.1", server_.Port());
  EXPECT_EQ(refused.Receive(ReplyTimeout)->header, number::ServerFull);

  // The stage goes on for those on it.
  alice->StateUpdate(1, 2, 3, 4, 5);
  // Bob gets the state under alice's user id, which shows that the server still relays between
  // players during the grace, not merely that it holds their connections open.
  EXPECT_EQ(UserStateMsg::Parse(bob->Expect(number::UserState, ReplyTimeout).body).userId, alice->User());
  EXPECT_TRUE(server_.Running());

  alice->Close();
  bob->Close();
  // The 30 seconds are well under the grace of 120, so an exit in time can only come from the last
  // player leaving and not from the deadline.
  ASSERT_EQ(server_.WaitForExit(30s), 0);
  const std::string log = server_.LogText();
  const auto signal = log.find("INFO: Signal SIGTERM: stopping\n");
  ASSERT_NE(signal, std::string::npos) << log;
  EXPECT_LT(signal, log.find("INFO: Drained: no connection left\n"));
  ExpectStopLinesAfter(log, "INFO: Drained: no connection left\n");
}

// The grace ends either way with the usual stop lines: at its end with the
// players still on, or at once on a second signal.
TEST_F(OperationsTest, AGracefulStopEndsAtItsDeadlineOrAtASecondSignal) {
  // The grace separates the cases. With 1 second and no second signal the deadline ends the stop;
  // with 600 seconds the deadline lies far beyond the 30 second wait below, so only the second
  // signal can end it in time.
  const struct {
    const char* name;
    int grace;
    int second;  // 0: none
    std::string line;
  } cases[] = {
      {"deadline", 1, 0, "INFO: Drain time is up with 1 connections open\n"},
      {"SIGINT", 600, SIGINT, "INFO: Signal SIGINT during the stop's grace: stopping at once\n"},
      {"SIGTERM", 600, SIGTERM, "INFO: Signal SIGTERM during the stop's grace: stopping at once\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its server, so each gets a process of its own in place of the fixture's.
    ServerProcess server{KAVORA_SERVER_BINARY};
    server.Start([&](uint16_t port) {
      std::string config = TestConfig(port);
      config.insert(config.rfind('}'), (boost::format(",\n  \"stop_grace_seconds\": %d\n") % c.grace).str());
      return config;
    });
    kavora::client::Client player(SharedKey());
    player.Connect("127.0.0.1", server.Port());
    // Welcome is taken off the connection here. Left unread, it would count as a command in
    // ClosedWithoutCommands at the end of the case.
    player.Expect(number::Welcome, ReplyTimeout);
    server.Signal(SIGTERM);
    // The second signal has to wait until the first is handled: standard signals do not queue, so
    // two SIGTERMs pending together would reach the server as one and the grace would run on.
    ASSERT_TRUE(server.WaitForLog("INFO: Stopping within ", 10s)) << server.LogText();
    if (c.second != 0) server.Signal(c.second);
    ASSERT_EQ(server.WaitForExit(30s), 0) << server.LogText();
    ExpectStopLinesAfter(server.LogText(), c.line);
    EXPECT_TRUE(ClosedWithoutCommands(player));
  }
}

TEST_F(OperationsTest, SighupAppliesANewBlockingPatternToLaterConnections) {
  const uint16_t metricsPort = ServerProcess::FreePort();
  server_.Start([&](uint16_t port) { return WithMetrics(port, metricsPort); });
  // This client connects before the pattern exists. It comes from the same loopback address that
  // is blocked later, so its staying on shows that the reload leaves open connections alone.
  auto before = LoggedIn();

  // A new port is only noted: the sockets stay where they are.
  std::string config = WithMetrics(1, metricsPort);
  config.insert(config.rfind('}'), ",\n  \"blocking_address_patterns\": [\"127.0.0.*\"]\n");
  // The 14 is the length of the text being replaced, "capacity" with its quotes, the colon, the
  // space and 20. If TestConfig stopped containing that exact text, find would give npos and
  // replace would throw std::out_of_range.
  config.replace(config.find("\"capacity\": 20"), 14, "\"capacity\": 7");
  // The file must be written before the signal, since the signal is what makes the server read it.
  server_.WriteConfig(config);
  server_.Signal(SIGHUP);
  // The line has two parts: the changes in force at once, capacity and patterns, and after the
  // semicolon those left for the next start, here the port. The server therefore goes on answering
  // on server_.Port().
  ASSERT_TRUE(server_.WaitForLog((boost::format("INFO: Reload of config.json: capacity 20 -> 7, "
                                                "blocking_address_patterns [] -> [\"127.0.0.*\"]; at the next "
                                                "start: port %d -> 1\n") %
                                  server_.Port())
                                     .str(),
                                 10s))
      << server_.LogText();

  kavora::client::Client blocked(SharedKey());
  blocked.Connect("127.0.0.1", server_.Port());
  EXPECT_TRUE(ClosedWithoutCommands(blocked));
  EXPECT_TRUE(server_.WaitForLog("INFO: Blocked IP Address: 127.0.0.1\n", 10s));
  const auto page = HttpGet("127.0.0.1", metricsPort, "/metrics");
  ASSERT_TRUE(page.has_value());
  // The newlines on both sides tie the sample to a whole line, so a value of 10 or a longer metric
  // name ending in the same text would not pass for it.
  EXPECT_NE(page->body.find("\nkavora_connections_blocked_total 1\n"), std::string::npos) << page->body;
  // The status line shows the new capacity; the earlier client stays.
  const auto status = ServerProcess::QueryStatus(server_.Port(), 5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("\"cap\":7"), std::string::npos) << *status;
  EXPECT_EQ(WithHeader(Barrier(*before, before->User()), number::ServerFull).size(), 0u);

  // A file broken while being edited changes nothing.
  server_.WriteConfig("{\"capacity\": 3,");
  server_.Signal(SIGHUP);
  EXPECT_TRUE(server_.WaitForLog("ERROR: Reload of config.json: the file could not be parsed at line 1, column 16", 10s))
      << server_.LogText();
  // The broken text is 15 characters long, so the parser runs out at column 16. Its capacity of 3
  // stands complete before the break, yet must not be applied: the capacity stays at the 7 of the
  // last good reload.
  const auto unchanged = ServerProcess::QueryStatus(server_.Port(), 5s);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_NE(unchanged->find("\"cap\":7"), std::string::npos) << *unchanged;
  // The page tells the failed reload and the capacity still in force.
  const auto after = HttpGet("127.0.0.1", metricsPort, "/metrics");
  ASSERT_TRUE(after.has_value());
  for (const char* sample : {"\nkavora_config_last_reload_successful 0\n", "\nkavora_capacity 7\n"}) {
    EXPECT_NE(after->body.find(sample), std::string::npos) << sample << after->body;
  }
}

TEST_F(OperationsTest, SighupWithANonsenseLimitKeepsTheRunningValue) {
  server_.Start(TestConfig);
  auto player = LoggedIn();

  std::string config = TestConfig(server_.Port());
  const std::string limit = "\"receive_limit_1\": 1000000";
  // Both bad values go into one file, so the test also shows that an error in one setting does not
  // keep the other from being reported.
  config.replace(config.find(limit), limit.size(), "\"receive_limit_1\": -1");
  config.replace(config.find("\"capacity\": 20"), 14, "\"capacity\": 0");
  server_.WriteConfig(config);
  server_.Signal(SIGHUP);
  // "nothing changed" is right although the file differs: each unusable value falls back to the
  // running one, and the port is the server's own, so the comparison finds no difference. The log
  // is read after this line, so the errors must come before it.
  ASSERT_TRUE(server_.WaitForLog("INFO: Reload of config.json: nothing changed\n", 10s)) << server_.LogText();
  const std::string log = server_.LogText();
  EXPECT_NE(log.find("ERROR: config.json: Unusable setting \"capacity\": 0 (expected a whole number from 1 to "
                     "2147483647); keeping 20\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR: config.json: Unusable setting \"receive_limit_1\": -1 (expected a whole number from 1 "
                     "to 2147483647); keeping 1000000\n"),
            std::string::npos)
      << log;
  // The player goes on sending and stays connected.
  EXPECT_EQ(WithHeader(Barrier(*player, player->User()), number::ServerFull).size(), 0u);
  EXPECT_TRUE(player->IsConnected());
  const auto status = ServerProcess::QueryStatus(server_.Port(), 5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("\"cap\":20"), std::string::npos) << *status;
}

// A file named with --config is the one meant: missing or unparsable, it
// ends the start; a key with an error is told and takes its default at the
// start, as without --config.
TEST_F(OperationsTest, ANamedConfigFileThatDoesNotParseEndsTheStart) {
  // The whole pair is replaced, not just the number, so a case can put another key in its place.
  // With "capcity" the file then has no capacity at all, and the 20 expected below is the server's
  // default and not TestConfig's value.
  const auto withCapacity = [](uint16_t port, const std::string& value) {
    std::string config = TestConfig(port);
    return config.replace(config.find("\"capacity\": 20"), 14, value);
  };
  // The config field has two uses: with exit code -1 it is the pair handed to withCapacity,
  // otherwise it is the complete file. In the missing case a config.json is still supplied, but
  // the option names absent.json, so a fallback to config.json would show.
  const struct {
    const char* what;
    std::string config;
    std::string file;
    int exitCode;  // -1: runs
    std::string line;
  } cases[] = {
      {"parse error", "{\"port\": 1,", "config.json", 1,
       "ERROR: config.json could not be parsed at line 1, column 12: incomplete JSON; the server does "
       "not start\n"},
      {"missing", "{}", "absent.json", 1, "ERROR: absent.json not found; the server does not start\n"},
      {"unknown key", "\"capcity\": 40", "config.json", -1,
       "ERROR: config.json: Unknown setting \"capcity\" (expected one of the settings this server reads); ignored\n"},
      {"wrong type", "\"capacity\": \"many\"", "config.json", -1,
       "ERROR: config.json: Unusable setting \"capacity\": \"many\" (expected a whole number from 1 to 2147483647); "
       "using the default 20\n"},
      {"range", "\"capacity\": 0", "config.json", -1,
       "ERROR: config.json: Unusable setting \"capacity\": 0 (expected a whole number from 1 to 2147483647); using "
       "the default 20\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess process{KAVORA_SERVER_BINARY};
    const uint16_t port = ServerProcess::FreePort();
    process.Launch(c.exitCode == -1 ? withCapacity(port, c.config) : c.config, {"--config", c.file});
    if (c.exitCode == -1) {
      ASSERT_TRUE(process.WaitUntilAnswering(port, 60s)) << process.LogText();
      EXPECT_NE(process.LogText().find(", capacity 20, "), std::string::npos) << process.LogText();
      EXPECT_EQ(process.Stop(), 0);
    } else {
      EXPECT_EQ(process.WaitForExit(60s), c.exitCode);
      const std::string log = process.LogText();
      // The reason, then the stop, and nothing of a server between them.
      const auto reason = log.find(c.line);
      // The log is searched from the end of the reason onwards, so the stop line must come after
      // it. A "Settings: " line anywhere would mean the start had gone on past the configuration.
      ASSERT_NE(reason, std::string::npos) << log;
      EXPECT_TRUE(log.substr(reason + c.line.size()).ends_with("INFO: Stop Server\n")) << log;
      EXPECT_EQ(log.find("Settings: "), std::string::npos) << log;
    }
  }
}

// Every reload with an error fails it (the metric, an ERROR line) and keeps
// the running value of the key, never its default; a good one succeeds again.
TEST_F(OperationsTest, AReloadWithAnyErrorFailsAndKeepsTheRunningValues) {
  const uint16_t metricsPort = ServerProcess::FreePort();
  const auto withCapacity = [&](uint16_t port, const std::string& value) {
    std::string config = WithMetrics(port, metricsPort);
    return config.replace(config.find("\"capacity\": 20"), 14, value);
  };
  // The server starts with 30, not the default 20, so that a reload which wrongly fell back to the
  // default would show up as a different number.
  server_.Start([&](uint16_t port) { return withCapacity(port, "\"capacity\": 30"); });
  // The table is built after Start because its files need the running port; another port would add
  // a note to the reload's line. The order counts: the first four cases expect 30 to be still in
  // force, and the good one comes last because it moves the capacity to 31 and the metric back to
  // 1.
  const struct {
    const char* what;
    std::string config;
    std::string line;
    const char* capacity;
    const char* successful;
  } cases[] = {
      {"parse error", "{\"capacity\": 3,",
       "ERROR: Reload of config.json: the file could not be parsed at line 1, column 16", "30", "0"},
      {"unknown key", withCapacity(server_.Port(), "\"capcity\": 40"),
       "ERROR: config.json: Unknown setting \"capcity\" (expected one of the settings this server reads); ignored, "
       "and the settings the file does not give keep their running values\n",
       "30", "0"},
      {"wrong type", withCapacity(server_.Port(), "\"capacity\": \"many\""),
       "ERROR: config.json: Unusable setting \"capacity\": \"many\" (expected a whole number from 1 to 2147483647); "
       "keeping 30\n",
       "30", "0"},
      {"range", withCapacity(server_.Port(), "\"capacity\": 0"),
       "ERROR: config.json: Unusable setting \"capacity\": 0 (expected a whole number from 1 to 2147483647); keeping "
       "30\n",
       "30", "0"},
      {"good", withCapacity(server_.Port(), "\"capacity\": 31"), "INFO: Reload of config.json: capacity 30 -> 31\n",
       "31", "1"},
  };
  // Failed and successful reloads both log this phrase, so the count is the number of reloads
  // finished. The lines about a single key begin with "config.json: " without "Reload of", and do
  // not add to it.
  const auto reloads = [&] {
    const std::string log = server_.LogText();
    int count = 0;
    for (auto at = log.find("Reload of config.json: "); at != std::string::npos;
         at = log.find("Reload of config.json: ", at + 1)) {
      ++count;
    }
    return count;
  };
  int done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.WriteConfig(c.config);
    server_.Signal(SIGHUP);
    // Each reload ends with one line naming the file: its failure or its changes.
    ++done;
    ASSERT_TRUE(server_.WaitForLog(c.line, 10s)) << server_.LogText();
    // For a bad key, c.line can be in the log before the reload's closing line. Going straight on
    // to the status and the metrics could read them in the middle of a reload, so the loop waits
    // until the count has caught up.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reloads() < done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Equality also catches a reload that logs two closing lines, which would put the count out of
    // step for the cases after it.
    ASSERT_EQ(reloads(), done) << server_.LogText();
    const auto status = ServerProcess::QueryStatus(server_.Port(), 5s);
    ASSERT_TRUE(status.has_value());
    // The comma after the number ends it, so 30 does not match 300.
    EXPECT_NE(status->find("\"cap\":" + std::string(c.capacity) + ","), std::string::npos) << *status;
    const auto page = HttpGet("127.0.0.1", metricsPort, "/metrics");
    ASSERT_TRUE(page.has_value());
    for (const std::string& sample : {"\nkavora_config_last_reload_successful " + std::string(c.successful) + "\n",
                                     "\nkavora_capacity " + std::string(c.capacity) + "\n"}) {
      EXPECT_NE(page->body.find(sample), std::string::npos) << sample << page->body;
    }
  }
}

TEST_F(OperationsTest, CommandLineOptionsStartNoServer) {
  // The console texts are fragments, each looked for on its own, so their order in the table does
  // not matter. The exit codes fall in three groups: 0 for success, 1 when the configuration or
  // stage cannot be used as given, 2 when the arguments themselves are refused.
  struct Case {
    std::vector<std::string> arguments;
    std::string config;
    int exitCode;
    std::vector<std::string> console;
  };
  const std::vector<Case> cases = {
      {{"--version"}, "{}", 0, {"Kavora Server 0.1.9 Build 21 (package 0.1.9+"}},
      {{"--help"}, "{}", 0, {"Usage: kavora-server", "--check-config"}},
      {{"--check-config"},
       "{\"port\": 70000, \"capacity\": 5, \"address\": \"::\"}",
       1,
       {"port = 39390\n", "capacity = 5\n", "address = ::\n", "receive_limit_1 = 60\n",
        "error: config.json: Unusable setting \"port\": 70000 (expected a whole number from 0 to 65535); using "
        "the default 39390\n"}},
      {{"--check-config"},
       "{\"stage\": 5, \"no_such_key\": true}",
       1,
       {"stage = \"stage:Velmora\"\n",
        "error: config.json: Unusable setting \"stage\": 5 (expected a string); using the default "
        "\"stage:Velmora\"\n",
        "error: config.json: Unknown setting \"no_such_key\" (expected one of the settings this server reads); "
        "ignored\n"}},
      {{"--check-config"},
       "{\n  \"port\": 40000,\n}",
       1,
       {"port = 39390\n", "error: config.json could not be parsed at line 3, column 1: syntax error; every setting "
                          "takes its default\n"}},
      {{"--check-config"}, "{\"port\": \"40000\", \"server_name\": \"N\"}", 0, {"port = 40000\n", "server_name = \"N\"\n"}},
      {{"--bogus"}, "{}", 2, {"unknown argument \"--bogus\"", "Usage: kavora-server"}},
      {{"--version", "--help"}, "{}", 2, {"Usage: kavora-server"}},
      // --config names the file read instead of ./config.json; a named file
      // that is missing fails the check as it fails the start.
      {{"--config", "stage.json", "--check-config"},
       "{\"port\": 40000}",
       1,
       {"error: stage.json not found; the server does not start\n", "port = 39390\n"}},
      {{"--check-config", "--config=config.json"}, "{\"port\": 40000}", 0, {"port = 40000\n"}},
      {{"--check-config", "--config=config.json"},
       "{\n  \"port\": 40000,\n}",
       1,
       {"error: config.json could not be parsed at line 3, column 1: syntax error; the server does not start\n"}},
      {{"--config"}, "{}", 2, {"--config needs a file name", "Usage: kavora-server"}},
      {{"--config", "a.json", "--config", "b.json"}, "{}", 2, {"at most one --config or --stage"}},
      {{"--stage", "velmora", "--config", "b.json"}, "{}", 2, {"at most one --config or --stage"}},
      {{"--stage", "../etc"}, "{}", 2, {"--stage \"../etc\": a stage name is 1 to 24 letters"}},
      {{"--stage=no_such_stage_here", "--public-key"}, "{}", 1,
       {"kavora-server: cannot enter /var/lib/kavora/no_such_stage_here: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.config);
    ServerProcess process{KAVORA_SERVER_BINARY};
    process.Launch(c.config, c.arguments);
    EXPECT_EQ(process.WaitForExit(30s), c.exitCode);
    const std::string console = process.ConsoleText();
    for (const auto& text : c.console) EXPECT_NE(console.find(text), std::string::npos) << console;
    // The working directory is new for each case, so a log directory there could only come from
    // this run.
    EXPECT_FALSE(std::filesystem::exists(process.Directory() / "log")) << "no server may start";
  }
}

TEST_F(OperationsTest, PortZeroLogsTheBoundPort) {
  ServerProcess process{KAVORA_SERVER_BINARY};
  process.Launch(R"({"port": 0})");
  // The text waited for stands after the port in the same line, so once it is there the port has
  // been written in full.
  ASSERT_TRUE(process.WaitForLog(", capacity 20,", 60s)) << process.LogText();
  const std::string log = process.LogText();
  const auto at = log.find("Settings: address 0.0.0.0, port ");
  ASSERT_NE(at, std::string::npos) << log;
  // The 32 is the length of the text searched for, up to the space after "port". atoi stops at the
  // comma, so "41873, capacity 20" gives 41873. Text that is no number gives 0, which the next
  // check refuses just like an unbound port.
  const int port = std::atoi(log.c_str() + at + 32);
  ASSERT_GT(port, 0) << log;
  EXPECT_TRUE(ServerProcess::QueryStatus(static_cast<uint16_t>(port), 5s).has_value());
}

TEST_F(OperationsTest, DualStackAddressShowsIpv4PeersInDottedForm) {
  {
    boost::asio::io_context io;
    boost::system::error_code error;
    boost::asio::ip::tcp::acceptor probe(io);
    // The error_code overloads are used so that a machine without IPv6 skips the test instead of
    // failing it with an exception. The block closes the probe's socket before the server starts.
    probe.open(boost::asio::ip::tcp::v6(), error);
    if (!error) probe.bind({boost::asio::ip::make_address("::1"), 0}, error);
    if (error) GTEST_SKIP() << "no IPv6 loopback here: " << error.message();
  }
  server_.Start([](uint16_t port) {
    std::string config = TestConfig(port);
    config.insert(config.rfind('}'), ",\n  \"address\": \"::\",\n  \"blocking_address_patterns\": [\"127.0.0.1\"]\n");
    return config;
  });
  // Start waited for a status reply to an IPv4 query: UDP takes both too.
  kavora::client::Client ipv4(SharedKey());
  ipv4.Connect("127.0.0.1", server_.Port());
  EXPECT_TRUE(ClosedWithoutCommands(ipv4));
  EXPECT_TRUE(server_.WaitForLog("INFO: Blocked IP Address: 127.0.0.1\n", 10s)) << server_.LogText();

  kavora::client::Client ipv6(SharedKey());
  // The peer ::1 does not match the pattern, so Welcome shows that the same listener takes IPv6
  // and that the block is for the IPv4 address alone.
  ipv6.Connect("::1", server_.Port());
  EXPECT_EQ(ipv6.Expect(number::Welcome, ReplyTimeout).header, number::Welcome);
  EXPECT_NE(server_.LogText().find("address ::, port "), std::string::npos);
}

// A child process of the test's, killed and reaped on every path.
class Child {
 public:
  // argv is taken by value because args holds pointers into its strings, which must live until
  // execvp has read them. execvp finds the end of the list by the null pointer, so that must be
  // last.
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execvp(args[0], args.data());
      // This is reached only if execvp fails. _exit leaves without running the test program's exit
      // handlers or flushing its copied output buffers a second time; 127 is the shell's code for
      // a command not found.
      _exit(127);
    }
  }
  ~Child() {
    // If fork failed, pid_ is -1, and kill with -1 would signal every process this user may
    // signal. The check keeps that from happening.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be held off, so this wait is short. It reaps the child, which would
      // otherwise stay a zombie until the test program ends.
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid and kill it a second time, when the number may already belong
  // to another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(OperationsTest, MetricsPageIsScrapedByPrometheus) {
  const uint16_t metricsPort = ServerProcess::FreePort();
  server_.Start([&](uint16_t port) { return WithMetrics(port, metricsPort); });
  ASSERT_TRUE(server_.WaitForLog(
      (boost::format("INFO: Metrics at http://127.0.0.1:%d/metrics\n") % metricsPort).str(), 10s));
  auto first = LoggedIn();
  auto second = LoggedIn();

  const auto page = HttpGet("127.0.0.1", metricsPort, "/metrics");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->contentType, "text/plain; version=0.0.4; charset=utf-8");
  for (const char* sample : {"\nkavora_connections 2\n", "\nkavora_users 2\n", "\nkavora_logins_total 2\n",
                             "\nkavora_connections_accepted_total 2\n",
                             "\nkavora_login_duration_seconds_count 2\n", "\nkavora_capacity 20\n",
                             "\n# TYPE kavora_relay_delay_seconds histogram\nkavora_relay_delay_seconds_bucket{le=\"0.001\"} ",
                             "\nkavora_build_info{version=\"0.1.9\",build=\"21\",package=\"0.1.9+",
                             "\nkavora_config_last_reload_successful 1\n"}) {
    EXPECT_NE(page->body.find(sample), std::string::npos) << sample << page->body;
  }
  // The process figures, each within what this run can have.
  const auto value = [&](const std::string& name) {
    const auto at = page->body.find("\n" + name + " ");
    // The 2 stands for the newline and the space around the name: for process_open_fds, 16
    // characters long, the number starts 18 after the match. A missing metric gives -1, which is
    // below the lower bound of each range, so it fails there.
    return at == std::string::npos ? -1.0 : std::atof(page->body.c_str() + at + name.size() + 2);
  };
  const double now = static_cast<double>(std::time(nullptr));
  const struct {
    const char* name;
    double least, most;
  } ranges[] = {
      {"process_start_time_seconds", now - 600, now + 1},
      {"kavora_config_last_reload_timestamp_seconds", now - 600, now + 1},
      {"process_cpu_seconds_total", 0.001, 600},
      {"process_open_fds", 5, 1000},
      {"process_max_fds", 64, 1e9},
  };
  for (const auto& r : ranges) {
    EXPECT_GE(value(r.name), r.least) << r.name;
    EXPECT_LE(value(r.name), r.most) << r.name;
  }
  // The configuration is loaded by the running process, so its time cannot be earlier than the
  // start of the process.
  EXPECT_LE(value("process_start_time_seconds"), value("kavora_config_last_reload_timestamp_seconds"));
  const auto missing = HttpGet("127.0.0.1", metricsPort, "/other");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);

  if (OnPath("promtool")) {
    const auto file = server_.Directory() / "scrape.txt";
    // The stream is a temporary, closed at the end of the statement, so the file is complete when
    // the shell opens it for promtool.
    std::ofstream(file, std::ios::binary) << page->body;
    EXPECT_EQ(std::system(("promtool check metrics < " + file.string()).c_str()), 0) << page->body;
  }

  // The skip comes after the checks of the page itself, so those count even on a machine without
  // Prometheus.
  if (!OnPath("prometheus")) GTEST_SKIP() << "prometheus is not installed (scripts/setup-deps installs it)";
  const uint16_t prometheusPort = ServerProcess::FreePort();
  const auto config = server_.Directory() / "prometheus.yml";
  // The interval of one second matters: with Prometheus's default of a minute, the first sample
  // could come too late for the loop below.
  std::ofstream(config) << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: kavora\n"
                        << "    static_configs:\n      - targets: ['127.0.0.1:" << metricsPort << "']\n";
  Child prometheus({"prometheus", "--config.file=" + config.string(),
                    "--storage.tsdb.path=" + (server_.Directory() / "tsdb").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort), "--log.level=warn"});

  // Prometheus needs a few seconds to start and scrape; the loop is bounded.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto reply = HttpGet("127.0.0.1", prometheusPort, "/api/v1/query?query=kavora_connections", 2s);
    // Until the first scrape is stored, Prometheus answers 200 with an empty result list. The "[{"
    // tells a list with a sample from that, and a request that got no reply just leads to another
    // try.
    if (reply && reply->status == 200 && reply->body.find("\"result\":[{") != std::string::npos) {
      answer = reply->body;
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(answer.empty()) << "prometheus gave no answer within a minute";
  std::cout << "prometheus answer: " << answer << "\n";
  EXPECT_NE(answer.find("\"__name__\":\"kavora_connections\""), std::string::npos) << answer;
  // Prometheus gives a sample as a pair of time and value, with the value in quotes, so this
  // matches the value 2. first and second must stay in scope until here, as they are the two
  // connections counted.
  EXPECT_NE(answer.find(",\"2\"]"), std::string::npos) << answer;
}

}  // namespace
}  // namespace e2e
