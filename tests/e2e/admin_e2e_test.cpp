// The operators' admin API and console listener, and the HTTP listeners'
// bounds against slow clients.
#include "support/HttpGet.h"
#include "support/ServerFixture.h"

#include <kavora/client/ProfileRecord.h>
#include <kavora/base/LineBudget.h>
#include <kavora/wire/CommandNumber.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/format.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
namespace json = boost::json;

// True when the connection ends before another command arrives: Receive comes back empty and the
// client is no longer connected, or it throws. A command that does arrive is used up and gives
// false, and so does an empty result while the connection is still up.
bool ClosedWithoutCommands(kavora::client::Client& client) {
  try {
    return !client.Receive(10s).has_value() && !client.IsConnected();
  } catch (const std::exception&) {
    return true;
  }
}

// Runs each test against its own server with the admin listener on. SetUp and Restart both go
// through StartServer, so adminPort_ and token_ belong to the latest start made that way.
class AdminTest : public ServerFixture {
 protected:
  void SetUp() override { StartServer(); }

  // Picks a new admin port, starts the server and waits for the console's log line before it reads
  // the token. A failed ASSERT here leaves only this function; the caller goes on.
  void StartServer() {
    adminPort_ = ServerProcess::FreePort();
    server_.Start([&](uint16_t port) {
      std::string config = TestConfig(port);
      // The last closing brace ends the config's outer object, so the text goes in just before it.
      // It opens with a comma because it follows the members already there: port 9000 adds ,
      // "admin_port": 9000 ahead of the brace.
      config.insert(config.rfind('}'), (boost::format(",\n  \"admin_port\": %d\n") % adminPort_).str());
      return config;
    });
    ASSERT_TRUE(server_.WaitForLog((boost::format("INFO: Admin console at http://127.0.0.1:%d/\n") % adminPort_).str(),
                                   10s))
        << server_.LogText();
    std::ifstream in(server_.Directory() / "admin_token");
    std::getline(in, token_);
    ASSERT_EQ(token_.size(), 64U);
  }

  // Stops the server and starts it again in the same directory.
  void Restart() {
    server_.Signal(SIGTERM);
    ASSERT_EQ(server_.WaitForExit(30s), 0);
    // The old log has to go, or WaitForLog could match a line from the run before and return too
    // early.
    std::filesystem::remove_all(server_.Directory() / "log");
    StartServer();
  }

  // Sends the request with the right token. The result is empty when no answer came, so callers
  // test it before they read the status.
  std::optional<HttpReply> Call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return HttpCall(adminPort_, method, target, token_, body);
  }

  // For calls that should succeed. A status outside 200 to 299 is recorded as a failure but does
  // not stop the test, and the body is parsed all the same; with no answer at all the result is a
  // JSON null.
  json::value CallJson(const std::string& method, const std::string& target, const std::string& body = {}) {
    const auto reply = Call(method, target, body);
    EXPECT_TRUE(reply && reply->status >= 200 && reply->status < 300) << (reply ? reply->body : "no answer");
    return reply ? json::parse(reply->body) : json::value();
  }

  // Looks the session up by user id in a freshly fetched list. An empty object means that no
  // session has that user, so callers check empty() before they read a member.
  json::object SessionOf(uint32_t userId) {
    const json::value all = CallJson("GET", "/api/sessions");
    for (const auto& s : all.at("sessions").as_array()) {
      if (s.at("user_id").as_int64() == userId) return s.as_object();
    }
    return {};
  }

  uint16_t adminPort_ = 0;
  std::string token_;
};

TEST_F(AdminTest, AnswersEachRequestAsTheTableSays) {
  struct Case {
    const char* method;
    std::string target;
    std::string token;  // "-" for the right one
    std::string body;
    int status;
    std::string inBody;
  };
  // The rows without a token show which paths ask for one: the page at / and an unknown page
  // answer without it, while /api/status gives 401. The later rows carry the right token, so their
  // status comes from the path, the method or the body.
  const std::vector<Case> cases = {
      {"GET", "/api/status", "", "", 401, "bearer token"},
      {"GET", "/api/status", std::string(64, '0'), "", 401, "bearer token"},
      {"GET", "/api/status", "-x", "", 401, "bearer token"},
      {"GET", "/api/status", "-", "", 200, R"("stage":"stage:E2E")"},
      {"GET", "/api/samples", "-", "", 200, R"("interval_seconds":1)"},
      {"GET", "/", "", "", 200, "<title>Kavora admin console</title>"},
      {"GET", "/api/nothing", "-", "", 404, "no such API call"},
      {"GET", "/elsewhere", "", "", 404, "no such page"},
      {"POST", "/api/status", "-", "", 405, "use GET"},
      {"POST", "/api/bans", "-", "not json", 400, "not a JSON object"},
      {"POST", "/api/bans", "-", "{}", 400, "needs a \\\"pattern\\\""},
      {"POST", "/api/bans", "-", R"({"pattern": ""})", 400, "printable"},
      {"POST", "/api/bans", "-", R"({"pattern": "1 2"})", 400, "printable"},
      {"POST", "/api/bans", "-", R"({"pattern": "1.2.3.4", "seconds": -1})", 400, "whole number"},
      {"POST", "/api/bans", "-", R"({"pattern": "1.2.3.4", "reason": "a\nb"})", 400, "control characters"},
      {"DELETE", "/api/bans", "-", R"({"pattern": "9.9.9.9"})", 404, "no ban"},
      {"POST", "/api/sessions/999/kick", "-", "", 404, "no open session has id 999"},
      {"POST", "/api/sessions/x/kick", "-", "", 400, "a number"},
      {"GET", "/api/sessions/1/kick", "-", "", 405, "use POST"},
      {"POST", "/api/drain", "-", R"({"seconds": 0})", 400, "from 1 to"},
      {"POST", "/api/drain", "-", R"({"seconds": 1.5})", 400, "from 1 to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    // "-" stands for the right token and "-x" for the right one with an x added, which a
    // comparison of the first 64 characters alone would let through. Other values are sent as they
    // stand.
    const std::string token = c.token == "-" ? token_ : c.token == "-x" ? token_ + "x" : c.token;
    const auto reply = HttpCall(adminPort_, c.method, c.target, token, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_NE(reply->body.find(c.inBody), std::string::npos) << reply->body;
  }
  // Nothing was changed by the refused requests: the server still runs and has no ban.
  EXPECT_EQ(CallJson("GET", "/api/bans").at("bans").as_array().size(), 0U);
}

// Against framing and names rebound to this address: only the hosts the
// listener serves are answered, and no answer may be framed.
TEST_F(AdminTest, AnswersOnlyTheHostsItServesAndNeverInAFrame) {
  const std::string port = std::to_string(adminPort_);
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 200},        {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"LOCALHOST", 200},
      {"[::1]:" + port, 200},    {"evil.example", 421},      {"evil.example:" + port, 421},
      {"127.0.0.1:1", 421},      {"localhost.evil.example", 421}, {"", 421}, {"[::1", 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    for (const char* target : {"/", "/api/status"}) {
      // The right token goes with each request, so a 421 can only come from the host. The page and
      // the API are both asked, and the framing headers are expected on refusals too.
      const auto reply = HttpCall(adminPort_, "GET", target, token_, {}, 5s, c.host);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status) << target;
      EXPECT_EQ(reply->frameOptions, "DENY");
      EXPECT_NE(reply->securityPolicy.find("frame-ancestors 'none'"), std::string::npos) << reply->securityPolicy;
    }
  }
}

TEST_F(AdminTest, OversizedRequestsAndTokenFloodsAreBounded) {
  // The token is right and the JSON well formed, so the 413 is due to size alone. The request
  // below does the same for the head, with 9000 characters in the query.
  const auto body = Call("POST", "/api/bans", R"({"pattern": ")" + std::string(20000, 'a') + "\"}");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 413);

  const auto head = HttpCall(adminPort_, "GET", "/api/status?" + std::string(9000, 'q'), token_);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 431);

  // 80 more than the burst the budget allows, so that a quick run must have some of its lines held
  // back.
  constexpr int Attempts = kavora::base::LineBudget::MinBurstLines + 80;
  const auto flooded = std::chrono::steady_clock::now();
  for (int i = 0; i < Attempts; ++i) {
    const auto reply = HttpCall(adminPort_, "GET", "/api/sessions", "wrong");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 401);
  }
  // After the flood a request with the right token is still answered: the wrong ones do not lock
  // out the address they share.
  ASSERT_TRUE(Call("GET", "/api/status"));
  int lines = 0;
  for (const auto& line : server_.LogLines()) {
    if (line.find("ERROR: Admin request from 127.0.0.1 refused: missing or wrong token") != std::string::npos) ++lines;
  }
  // The refusals share one budget of lines a second; a flood that crosses
  // into another second may write that second's share too.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flooded).count();
  EXPECT_GE(lines, 1);
  // Within two seconds the budget held some back.
  if (seconds < 2) {
    EXPECT_LT(lines, Attempts);
  }
  // The cast drops the fraction, and a run can start late in one second and end early in another.
  // 1.9 seconds can touch three clock seconds; the cast gives 1, and 1 + 2 covers the three.
  EXPECT_LE(lines, kavora::base::LineBudget::MinBurstLines +
                       kavora::base::LineBudget::LinesPerSecond * (seconds + 2));
}

TEST_F(AdminTest, ListsSessionsAndUsersAndKicksOne) {
  auto player = LoggedIn();
  player->ProfileUpdate(kavora::client::ProfileRecord().Name("Ilse"));
  const uint32_t id = player->User();
  // Stands between the profile update and the first API call, since the checks below expect the
  // new name to be in place.
  Barrier(*player, id);
  // Connected but not logged in, so its session should show user id 0, no name and logged_in
  // false. It is also the bystander that the kick must leave alone.
  auto watcher = Welcomed();

  const json::array sessions = CallJson("GET", "/api/sessions").at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 2U);
  const json::object s = SessionOf(id);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.at("name").as_string(), "Ilse");
  EXPECT_EQ(s.at("address").as_string(), "127.0.0.1");
  EXPECT_TRUE(s.at("logged_in").as_bool());
  EXPECT_GT(s.at("frames_in").as_int64(), 2);
  EXPECT_GT(s.at("bytes_out").as_int64(), 100);
  // The order of the list is not relied on: whichever of the two entries has user id 0 is the
  // watcher's.
  const json::object idle = sessions[0].at("user_id").as_int64() == 0 ? sessions[0].as_object() : sessions[1].as_object();
  EXPECT_FALSE(idle.at("logged_in").as_bool());
  EXPECT_TRUE(idle.at("name").is_null());

  // Fetches the list anew on each call, so the same lambda shows the user before and after the
  // kick. If the user were gone it would give an empty object, and reading a member of that
  // throws.
  const auto user = [&] {
    const json::value all = CallJson("GET", "/api/users");
    for (const auto& u : all.at("users").as_array()) {
      if (u.at("id").as_int64() == id) return u.as_object();
    }
    return json::object{};
  };
  EXPECT_TRUE(user().at("online").as_bool());

  // A kick names the connection's id, not the user's; the log line below carries both.
  const int64_t connection = s.at("id").as_int64();
  const auto kicked =
      Call("POST", "/api/sessions/" + std::to_string(connection) + "/kick", R"({"by": "tester"})");
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->status, 200);
  EXPECT_TRUE(ClosedWithoutCommands(*player));
  EXPECT_TRUE(server_.WaitForLog((boost::format("INFO: Kicked session %d (user %d, 127.0.0.1) at the request of "
                                                "admin tester from 127.0.0.1\n") %
                                  connection % id)
                                     .str(),
                                 5s))
      << server_.LogText();
  // A kicked user stays in the list for a while, offline and marked for removal. The session is
  // gone at once, so a second kick of the same id finds nothing and gets 404.
  EXPECT_FALSE(user().at("online").as_bool());
  EXPECT_TRUE(user().at("removal_pending").as_bool());
  EXPECT_EQ(Call("POST", "/api/sessions/" + std::to_string(connection) + "/kick")->status, 404);
  // The other connection is untouched.
  EXPECT_EQ(CallJson("GET", "/api/sessions").at("sessions").as_array().size(), 1U);
  EXPECT_TRUE(watcher->IsConnected());
}

// A player's name is the player's bytes: invalid UTF-8 and C1 controls in
// it still leave every answer valid JSON, with U+FFFD for each bad byte.
TEST_F(AdminTest, NamesOfAnyBytesLeaveTheAnswersValidJson) {
  auto player = LoggedIn();
  player->ProfileUpdate(kavora::client::ProfileRecord().Name("Ilse\xff\xc2\x9b[2J\xc0\x80"));
  Barrier(*player, player->User());
  // FF can start no character and becomes one U+FFFD (EF BF BD). C2 9B is a valid encoding of
  // U+009B and stays. C0 80 is an overlong form, so each of its two bytes is replaced on its own.
  const std::string expected = "Ilse\xef\xbf\xbd\xc2\x9b[2J\xef\xbf\xbd\xef\xbf\xbd";
  for (const char* target : {"/api/sessions", "/api/users"}) {
    SCOPED_TRACE(target);
    const auto reply = Call("GET", target);
    ASSERT_TRUE(reply);
    boost::system::error_code error;
    const json::value answer = json::parse(reply->body, error);
    ASSERT_FALSE(error) << error.message();
    // Dropping the five characters of "/api/" leaves "sessions" or "users", which is also the name
    // of the array in the answer.
    const json::array& list = answer.at(std::string(target).substr(5)).as_array();
    bool found = false;
    for (const auto& item : list) found = found || (item.at("name").is_string() && item.at("name").as_string() == expected);
    EXPECT_TRUE(found) << reply->body;
  }
}

// A token file others can read is refused as a readable signing key is: an
// ERROR line, and no admin listener.
TEST_F(AdminTest, ATokenOthersCanReadKeepsTheApiOff) {
  // These bits make mode 0644. The file is the one the first start left behind, and the second
  // start has to find it like this.
  std::filesystem::permissions(server_.Directory() / "admin_token", std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write |
                                                                        std::filesystem::perms::group_read |
                                                                        std::filesystem::perms::others_read);
  server_.Signal(SIGTERM);
  ASSERT_EQ(server_.WaitForExit(30s), 0);
  std::filesystem::remove_all(server_.Directory() / "log");
  // StartServer cannot be used here: it waits for the console's log line, which must not appear in
  // this run. adminPort_ keeps its earlier value, so the call below knocks where the listener
  // would be.
  server_.Start([&](uint16_t port) {
    std::string config = TestConfig(port);
    config.insert(config.rfind('}'), (boost::format(",\n  \"admin_port\": %d\n") % adminPort_).str());
    return config;
  });
  ASSERT_TRUE(server_.WaitForLog("ERROR: admin_token can be read or written by other users; the admin API stays off "
                                 "until it is chmod 600\n",
                                 10s))
      << server_.LogText();
  EXPECT_FALSE(HttpCall(adminPort_, "GET", "/api/status", token_, {}, 2s).has_value());
  EXPECT_EQ(server_.LogText().find("Admin console at"), std::string::npos);
}

TEST_F(AdminTest, BanCutsOffRefusesNewConnectionsAndOutlivesARestart) {
  auto player = LoggedIn();
  const auto added = CallJson("POST", "/api/bans", R"({"pattern": "127.0.0.*", "reason": "griefing", "by": "op"})");
  EXPECT_EQ(added.at("closed_sessions").as_int64(), 1);
  EXPECT_TRUE(ClosedWithoutCommands(*player));
  EXPECT_TRUE(server_.WaitForLog("INFO: Ban added by admin op from 127.0.0.1: 127.0.0.*, no end, reason \"griefing\"\n", 5s));
  EXPECT_TRUE(server_.WaitForLog("at the request of admin op from 127.0.0.1\n", 5s));

  // Connects a new client with the shared key and tells whether the server dropped it without
  // sending a command. It is used before and after the restart, to show that the ban holds in both
  // runs.
  const auto refusedAgain = [&] {
    kavora::client::Client again(SharedKey());
    again.Connect("127.0.0.1", server_.Port());
    return ClosedWithoutCommands(again);
  };
  EXPECT_TRUE(refusedAgain());
  EXPECT_TRUE(server_.WaitForLog("INFO: Blocked IP Address: 127.0.0.1\n", 5s));

  // Restart reads the token file into token_ again, so the old value is copied first to have
  // something to compare with.
  const std::string token = token_;
  Restart();
  EXPECT_EQ(token_, token) << "the token file is kept";
  struct stat st {};
  ASSERT_EQ(stat((server_.Directory() / "admin_token").c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type: the owner alone may read and
  // write the token.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_TRUE(server_.WaitForLog("INFO: Bans kept in bans.json: 1\n", 5s)) << server_.LogText();
  EXPECT_TRUE(refusedAgain());
  const auto bans = CallJson("GET", "/api/bans").at("bans").as_array();
  ASSERT_EQ(bans.size(), 1U);
  EXPECT_EQ(bans[0].at("reason").as_string(), "griefing");

  // The answer names the pattern removed. The login after it shows that lifting the ban takes
  // effect in the running server, without another restart.
  EXPECT_EQ(CallJson("DELETE", "/api/bans", R"({"pattern": "127.0.0.*"})").at("removed").as_string(), "127.0.0.*");
  EXPECT_TRUE(LoggedIn()->IsConnected());
}

// A ban file is the operators' to edit: a time it gives that no calendar
// holds is shown as the seconds it says.
TEST_F(AdminTest, BanTimesPastTheCalendarAreShownAsTheirSeconds) {
  // The server is stopped before the file is written, so the bans are ones it first meets at its
  // next start.
  server_.Signal(SIGTERM);
  ASSERT_EQ(server_.WaitForExit(30s), 0);
  // The first ban has the lowest and the highest 64-bit signed number as its times. The second has
  // 0 for both, which means different things: since 0 is the first second of 1970, until 0 is a
  // ban without an end.
  std::ofstream(server_.Directory() / "bans.json", std::ios::binary | std::ios::trunc)
      << R"({"bans": [{"pattern": "10.9.8.7", "reason": "far", "since": -9223372036854775808,)"
      << R"( "until": 9223372036854775807}, {"pattern": "10.9.8.6", "since": 0, "until": 0}]})";
  std::filesystem::remove_all(server_.Directory() / "log");
  StartServer();
  EXPECT_TRUE(server_.WaitForLog("INFO: Bans kept in bans.json: 2\n", 5s)) << server_.LogText();
  const auto bans = CallJson("GET", "/api/bans").at("bans").as_array();
  ASSERT_EQ(bans.size(), 2U);
  EXPECT_EQ(bans[0].at("since").as_string(), "-9223372036854775808");
  EXPECT_EQ(bans[0].at("until").as_string(), "9223372036854775807");
  EXPECT_EQ(bans[1].at("since").as_string(), "1970-01-01T00:00:00Z");
  // A ban without an end is shown as null, not as a date in 1970.
  EXPECT_TRUE(bans[1].at("until").is_null());
}

TEST_F(AdminTest, DrainRefusesNewcomersAndStopsOnceTheStageIsEmpty) {
  auto player = LoggedIn();
  const auto drain = Call("POST", "/api/drain", R"({"seconds": 120})");
  ASSERT_TRUE(drain);
  EXPECT_EQ(drain->status, 202);
  // The first call is accepted with 202 and the drain goes on in the background; a second one
  // meanwhile is a conflict and gets 409.
  EXPECT_EQ(Call("POST", "/api/drain", R"({"seconds": 120})")->status, 409);

  kavora::client::Client refused(SharedKey());
  refused.Connect("127.0.0.1", server_.Port());
  // A newcomer during a drain gets a command that says the server is full, unlike a banned
  // address, which is closed without one.
  EXPECT_EQ(refused.Receive(ReplyTimeout)->header, number::ServerFull);
  EXPECT_TRUE(player->IsConnected());

  // The player was the last connection, so the server should stop now. The wait of 30 seconds is
  // well short of the drain's 120, so an exit within it cannot be the deadline's doing.
  player->Close();
  ASSERT_EQ(server_.WaitForExit(30s), 0);
  ExpectStopLinesAfter(server_.LogText(), "INFO: Drained: no connection left\n");
}

TEST_F(AdminTest, DrainStopsAtItsDeadlineWithConnectionsStillOpen) {
  auto player = LoggedIn();
  // The player stays connected on purpose, so only the deadline of one second can end the drain.
  ASSERT_EQ(Call("POST", "/api/drain", R"({"seconds": 1})")->status, 202);
  ASSERT_EQ(server_.WaitForExit(30s), 0);
  EXPECT_NE(server_.LogText().find("INFO: Drain time is up with 1 connections open\n"), std::string::npos);
  EXPECT_TRUE(ClosedWithoutCommands(*player));
}

// The console in a real browser: it shows two connected clients, asks before
// it kicks the one and bans the other's address for an hour with a reason.
// Skipped where no browser (or the script's protocol library) is installed.
TEST_F(AdminTest, ConsoleInAHeadlessBrowserConfirmsAKickAndABan) {
  const std::string chromium = "/usr/bin/chromium";
  // The Python call exits with 0 only if the websocket module can be imported; its error text is
  // thrown away because a missing module is an expected case.
  if (!std::filesystem::exists(chromium) || std::system("/usr/bin/python3 -c 'import websocket' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs " << chromium << " and python3-websocket";
  }
  auto kicked = LoggedIn();
  auto banned = LoggedIn();
  const json::object kickedSession = SessionOf(kicked->User());
  const json::object bannedSession = SessionOf(banned->User());
  ASSERT_FALSE(kickedSession.empty());
  ASSERT_FALSE(bannedSession.empty());
  // Setting this variable picks where the picture is written; otherwise it goes into the server's
  // own directory.
  const char* wanted = std::getenv("KAVORA_CONSOLE_SCREENSHOT");
  const std::string screenshot = wanted ? wanted : (server_.Directory() / "console.png").string();
  // The script gets, in this order, the browser, the console's address, the token, the session to
  // kick, the session to ban and the picture's path. Swapping the two ids would make the checks
  // below look at the wrong client.
  const std::string command = (boost::format("/usr/bin/python3 %s %s http://127.0.0.1:%d/ %s %d %d %s") %
                               KAVORA_CONSOLE_SCRIPT % chromium % adminPort_ % token_ %
                               kickedSession.at("id").as_int64() % bannedSession.at("id").as_int64() % screenshot)
                                  .str();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_TRUE(ClosedWithoutCommands(*kicked));
  // The banned one hears of the kicked one leaving before its own close.
  bool bannedClosed = false;
  // Each call that returns false may have used up one command, so it is repeated until the close
  // is seen, for 100 tries at most.
  for (int frame = 0; frame < 100 && !bannedClosed; ++frame) bannedClosed = ClosedWithoutCommands(*banned);
  EXPECT_TRUE(bannedClosed);
  EXPECT_TRUE(server_.WaitForLog("at the request of admin console from 127.0.0.1\n", 5s)) << server_.LogText();
  // The ban the server keeps: an hour from its start, with the reason typed.
  const auto bans = Call("GET", "/api/bans");
  ASSERT_TRUE(bans.has_value());
  const json::value answer = json::parse(bans->body);
  const json::array& list = answer.at("bans").as_array();
  ASSERT_EQ(list.size(), 1u) << bans->body;
  // Turns the API's UTC text into seconds since 1970, so that two times can be subtracted:
  // 1970-01-01T01:00:00Z gives 3600. timegm reads the parts as UTC, where mktime would take them
  // as local time.
  const auto seconds = [](const json::value& text) {
    std::tm parts{};
    strptime(std::string(text.as_string()).c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return timegm(&parts);
  };
  EXPECT_EQ(list[0].at("pattern").as_string(), "127.0.0.1");
  EXPECT_EQ(list[0].at("reason").as_string(), "spamming the chat");
  EXPECT_EQ(seconds(list[0].at("until")) - seconds(list[0].at("since")), 3600);
  EXPECT_GT(std::filesystem::file_size(screenshot), 1000U);
}

// Clients that open connections and send their request a byte at a time,
// forever, as fast as the listener drops them.
class SlowClients {
 public:
  SlowClients(uint16_t port, int count) : port_(port) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
  }
  // The flag has to be set before the joins, because Run loops until it sees it. A thread notices
  // it after its current connect, write or pause of 100 ms.
  ~SlowClients() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // Counts the connections made so far, not those open now; a client that was dropped and came
  // back counts again.
  int Connections() const { return connections_; }

 private:
  void Run() {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    while (!stop_) {
      // Made anew for each connection, so the old socket is closed when the pass ends and the next
      // one starts from nothing.
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      boost::system::error_code error;
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, error);
      if (error) continue;
      ++connections_;
      // The index wraps round, so the request line follows the Host line again and the empty line
      // that would end the headers is never sent. One round is 32 bytes, about 3.2 seconds. A
      // failed write ends the loop, and the thread connects again.
      for (std::size_t i = 0; !stop_ && !error; i = (i + 1) % request.size()) {
        boost::asio::write(socket, boost::asio::buffer(&request[i], 1), error);
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

class HttpListenerTest : public ServerFixture {
 protected:
  // Left empty so that no server is started here; the test starts it itself with a metrics port in
  // the config.
  void SetUp() override {}
};

TEST_F(HttpListenerTest, SlowClientsCannotKeepAScraperOut) {
  const uint16_t metricsPort = ServerProcess::FreePort();
  server_.Start([&](uint16_t port) {
    std::string config = TestConfig(port);
    config.insert(config.rfind('}'), (boost::format(",\n  \"metrics_port\": %d\n") % metricsPort).str());
    return config;
  });
  ASSERT_TRUE(server_.WaitForLog("INFO: Metrics at", 10s));
  SlowClients slow(metricsPort, 24);
  // The scrapes should meet a listener that is already busy, so the test waits for 24 connections,
  // but for no more than 10 seconds.
  const auto connected = std::chrono::steady_clock::now() + 10s;
  while (slow.Connections() < 24 && std::chrono::steady_clock::now() < connected) std::this_thread::sleep_for(10ms);
  ASSERT_GE(slow.Connections(), 24);
  for (int scrape = 0; scrape < 5; ++scrape) {
    // A scrape has one second to get its page, less than a slow client needs for one round of its
    // request. The pause after it gives dropped clients time to come back before the next.
    const auto page = HttpGet("127.0.0.1", metricsPort, "/metrics", 1s);
    ASSERT_TRUE(page) << "scrape " << scrape;
    EXPECT_EQ(page->status, 200);
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace
}  // namespace e2e
