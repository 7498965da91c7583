// The admin API's answers, asked directly of AdminApi::Answer: which
// request reaches which call, and the refusals in the order they are made
// (host, token, body, path, method), each with its exact body and headers.
#include <kavora/server/AdminApi.h>

#include <kavora/account/AccountManager.h>
#include <kavora/listener/Server.h>
#include <kavora/server/AdminConsole.h>
#include "support/LogCapture.h"

#include <boost/beast/http/field.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavora;
using namespace kavora::server;

namespace {

namespace http = boost::beast::http;
using listener::HttpListener;

constexpr const char* Token = "admin-api-test-token";

class AdminApiTest : public ::testing::Test {
 protected:
  // Port 0 leaves the choice of port to the system. The tests call Answer directly, so none of
  // their requests passes through a socket.
  AdminApiTest()
      : server_(Local()),
        api_(server_.IoContext(), {boost::asio::ip::make_address("127.0.0.1"), 0}, server_, accounts_, Token) {}

  static base::Config Local() {
    base::Config config;
    config.port = 0;
    config.address = "127.0.0.1";
    // The bans stay in memory.
    config.bans_file.clear();
    return config;
  }

  // `method` as Beast knows it, or any other text.
  HttpListener::Response Ask(const std::string& method, const std::string& target, const std::string& body = {},
                             const std::string& token = Token, const std::string& host = "127.0.0.1") {
    HttpListener::Request request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, host);
    // An empty token leaves the header out altogether, so a missing token and a wrong one can be
    // tested apart.
    if (!token.empty()) request.set(http::field::authorization, std::string("Bearer ") + token);
    request.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    // The second argument is the caller's address; it turns up in the log line about a drain.
    return api_.Answer(request, "127.0.0.1");
  }

  // The order of these members matters. The log capture is built first, so it is in place while
  // the server and the API are constructed. api_ comes last because it is given server_ and
  // accounts_, and it is therefore destroyed before them.
  LogCapture log_;
  listener::Server server_;
  account::AccountManager accounts_;
  AdminApi api_;
};

// Returns "(none)" for an absent header, which keeps it apart from a header that is present but
// empty.
std::string Header(const HttpListener::Response& response, http::field field) {
  const auto found = response.find(field);
  return found == response.end() ? "(none)" : std::string(found->value());
}

// The text is inserted as it stands, without JSON escaping. Expected messages that contain quotes
// must therefore carry the backslashes themselves, as in the raw strings about "pattern" and
// "seconds".
std::string Error(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

// Requests with more than one fault show which check comes first. "/api/nothing" gives 401 without
// a token, 400 with a token and the body "[1]", and 404 only with a token and an empty body. Paths
// outside /api/ are answered without asking for a token.
TEST_F(AdminApiTest, RefusesInOrderWithTheExactAnswer) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string token;
    int status;
    std::string answer;
    std::string allow;  // the Allow header, "(none)" when absent
  };
  // Serves both the error text and the Allow header, which must name the same methods.
  const std::string bansMethods = "GET, POST, DELETE";
  // For a kick, whatever stands where the session id belongs must be one number: "x", nothing at
  // all and "1/2" give 400. 999 is well formed but belongs to no open session, so it gives 404.
  // The same split holds for bans, where a missing pattern is 400 and an unknown one is 404.
  const std::vector<Case> cases = {
      {"POST", "/", "", "", 405, Error("the console is read with GET"), "(none)"},
      {"DELETE", "/console?x", "", Token, 405, Error("the console is read with GET"), "(none)"},
      {"GET", "/elsewhere", "", "", 404, Error("no such page"), "(none)"},
      {"GET", "/api/nothing", "", "", 401, Error("a valid bearer token is needed"), "(none)"},
      {"GET", "/api/status", "", "wrong", 401, Error("a valid bearer token is needed"), "(none)"},
      // The body is checked before the path and the method.
      {"GET", "/api/nothing", "[1]", Token, 400, Error("the body is not a JSON object"), "(none)"},
      {"POST", "/api/status", "x", Token, 400, Error("the body is not a JSON object"), "(none)"},
      {"GET", "/api/nothing", "", Token, 404, Error("no such API call"), "(none)"},
      {"GET", "/api/", "", Token, 404, Error("no such API call"), "(none)"},
      {"POST", "/api/status", "", Token, 405, Error("use GET"), "GET"},
      {"HEAD", "/api/users", "", Token, 405, Error("use GET"), "GET"},
      {"BREW", "/api/samples", "", Token, 405, Error("use GET"), "GET"},
      {"GET", "/api/sessions/1/kick", "", Token, 405, Error("use POST"), "POST"},
      {"POST", "/api/sessions/x/kick", "", Token, 400, Error("a session id is a number"), "(none)"},
      {"POST", "/api/sessions//kick", "", Token, 400, Error("a session id is a number"), "(none)"},
      {"POST", "/api/sessions/kick", "", Token, 400, Error("a session id is a number"), "(none)"},
      {"POST", "/api/sessions/1/2/kick", "", Token, 400, Error("a session id is a number"), "(none)"},
      {"POST", "/api/sessions/999/kick", "", Token, 404, Error("no open session has id 999"), "(none)"},
      // A ban's pattern is asked for before its method.
      {"PUT", "/api/bans", "{}", Token, 400, Error(R"(a ban needs a \"pattern\" text)"), "(none)"},
      {"PUT", "/api/bans", R"({"pattern": "1"})", Token, 405, Error("use " + bansMethods), bansMethods},
      {"BREW", "/api/bans", R"({"pattern": "1"})", Token, 405, Error("use " + bansMethods), bansMethods},
      {"POST", "/api/bans", R"({"seconds": 5})", Token, 400, Error(R"(a ban needs a \"pattern\" text)"), "(none)"},
      {"POST", "/api/bans", R"({"pattern": "1.2.3.4", "seconds": -1})", Token, 400,
       Error(R"(\"seconds\" is a whole number from 0 (no end) to 315360000)"), "(none)"},
      {"POST", "/api/bans", R"({"pattern": "1.2.3.4", "reason": 5})", Token, 400, Error(R"(\"reason\" is a text)"),
       "(none)"},
      {"DELETE", "/api/bans", "{}", Token, 400, Error(R"(a ban needs a \"pattern\" text)"), "(none)"},
      {"DELETE", "/api/bans", R"({"pattern": "9.9.9.9"})", Token, 404, Error("no ban has that pattern"), "(none)"},
      {"GET", "/api/drain", "", Token, 405, Error("use POST"), "POST"},
      {"POST", "/api/drain", R"({"seconds": 1.5})", Token, 400, Error(R"(\"seconds\" is a whole number from 1 to 86400)"),
       "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // The host keeps its default here, so no row meets the host check; the next test covers that
    // refusal.
    const auto response = Ask(c.method, c.target, c.body, c.token);
    EXPECT_EQ(response.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(response.body(), c.answer);
    EXPECT_EQ(Header(response, http::field::allow), c.allow);
    EXPECT_EQ(Header(response, http::field::content_type), "application/json");
    // Only a 401 tells the client which authentication scheme to use.
    EXPECT_EQ(Header(response, http::field::www_authenticate), c.status == 401 ? "Bearer" : "(none)");
    // Beast returns an empty text for an absent header, so a refusal without this header fails the
    // comparison.
    EXPECT_EQ(std::string(response["X-Frame-Options"]), "DENY");
    EXPECT_EQ(std::string(response["Content-Security-Policy"]), "frame-ancestors 'none'");
  }
  // None of them banned, kicked or drained anything.
  EXPECT_EQ(Ask("GET", "/api/bans").body(), "{\"bans\":[]}\n");
  // Every row ran against the same server, so a single refused drain request that still took
  // effect would show here.
  EXPECT_FALSE(server_.Draining());
}

TEST_F(AdminApiTest, TheConsoleNeedsNoTokenAndAHostItServes) {
  // The text after "?" plays no part in choosing the page.
  for (const char* target : {"/", "/console", "/console?tab=bans"}) {
    SCOPED_TRACE(target);
    // The empty token means that the request carries no Authorization header.
    const auto page = Ask("GET", target, "", "");
    EXPECT_EQ(page.result_int(), 200U);
    EXPECT_EQ(page.body(), AdminConsolePage);
    EXPECT_EQ(Header(page, http::field::cache_control), "no-store");
    EXPECT_EQ(std::string(page["Content-Security-Policy"]),
              "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    // HEAD gets the same status as GET, but without the page.
    const auto head = Ask("HEAD", target, "", "");
    EXPECT_EQ(head.result_int(), 200U);
    EXPECT_EQ(head.body(), "");
  }
  for (const char* target : {"/", "/api/status", "/elsewhere"}) {
    SCOPED_TRACE(target);
    // The token is valid, yet the host decides first: even "/elsewhere", which gives 404 under a
    // served host, is answered with 421.
    const auto refused = Ask("GET", target, "", Token, "evil.example");
    EXPECT_EQ(refused.result_int(), 421U);
    EXPECT_EQ(refused.body(), Error("this host name is not served here"));
  }
}

TEST_F(AdminApiTest, EachCallAnswersFromItsRoute) {
  // The query part must be cut off before the route is looked up, or this would be an unknown
  // call.
  const std::string status = Ask("GET", "/api/status?fresh").body();
  // Only the start and one key are compared, since the rest holds values such as the version and
  // the counters.
  EXPECT_TRUE(status.starts_with(R"({"name":"KVR Server","version":")")) << status;
  EXPECT_NE(status.find(R"("counters":{"connections_accepted":)"), std::string::npos) << status;
  EXPECT_EQ(Ask("GET", "/api/sessions").body(), "{\"sessions\":[]}\n");
  EXPECT_EQ(Ask("GET", "/api/users").body(), "{\"users\":[],\"total\":0}\n");
  EXPECT_EQ(Ask("GET", "/api/samples").body(), "{\"interval_seconds\":1,\"samples\":[]}\n");

  const auto added = Ask("POST", "/api/bans", R"({"pattern": "10.*", "reason": "r", "by": "ops"})");
  // No "seconds" were sent, so the ban has no end and the answer shows "until" as null. No session
  // is connected, which makes "closed_sessions" 0.
  EXPECT_EQ(added.result_int(), 200U);
  EXPECT_NE(added.body().find(R"("pattern":"10.*","reason":"r")"), std::string::npos) << added.body();
  EXPECT_NE(added.body().find(R"("until":null,"closed_sessions":0})"), std::string::npos) << added.body();
  EXPECT_NE(Ask("GET", "/api/bans").body().find(R"("pattern":"10.*")"), std::string::npos);
  // The ban is removed by the same pattern text that created it, not by an address it matches.
  EXPECT_EQ(Ask("DELETE", "/api/bans", R"({"pattern": "10.*"})").body(), "{\"removed\":\"10.*\"}\n");

  const auto drain = Ask("POST", "/api/drain", R"({"seconds": 5})");
  // 202 rather than 200: the drain has been accepted and goes on after the answer. The fixture is
  // built anew for each test, so the drain does not reach the others.
  EXPECT_EQ(drain.result_int(), 202U);
  EXPECT_EQ(drain.body(), "{\"draining\":true,\"seconds\":5,\"connections\":0}\n");
  // Sent without a body, which is no fault in itself; the refusal comes from the drain already in
  // force.
  EXPECT_EQ(Ask("POST", "/api/drain").body(), Error("the server is draining already"));
  // The line carries the address handed to Answer and the 5 seconds from the request, and must
  // appear exactly once.
  EXPECT_EQ(log_.Count("INFO: Drain requested by admin from 127.0.0.1: refusing new connections, stopping when none "
                       "is left or in 5 s"),
            1U);
}

}  // namespace
