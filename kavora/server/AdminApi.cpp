/*
 * Serves the administrators' console page and a JSON API over HTTP, and keeps a short history of
 * load samples. A request enters through Answer, which adds the headers against framing to
 * whatever Dispatch returns. Dispatch checks the Host header, finds the row in the route table,
 * checks the bearer token and the JSON body where the row needs them, and calls the row's handler
 * with a Call. The handlers read or change the server, its ban list and its sessions, and build
 * their answers with Json or Failure. Beside this a timer re-arms itself to fill the samples that
 * one of the handlers reports.
 */
#include <kavora/server/AdminApi.h>

#include <kavora/account/AccountManager.h>
#include <kavora/base/Logger.h>
#include <kavora/base/Version.h>
#include <kavora/admission/BanList.h>
#include <kavora/base/Metrics.h>
#include <kavora/base/TimeText.h>
#include <kavora/listener/Server.h>
#include <kavora/server/AdminConsole.h>
#include <kavora/server/AdminToken.h>
#include <kavora/server/CounterTable.h>
#include <kavora/base/Clock.h>
#include <kavora/wire/Utf8Text.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

namespace kavora::server {

namespace http = boost::beast::http;
namespace json = boost::json;
using listener::HttpListener;

namespace {

constexpr const char* JsonType = "application/json";

// The whole text must be decimal digits: "42" gives 42, while "", "-1", "42x" and a number beyond
// 64 bits give nothing. from_chars stops at the first foreign character, hence the comparison of
// `end` with the end of the text.
std::optional<uint64_t> Number(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Text that clients control (names, JSON texts) may hold any bytes; a JSON
// answer carries every string as valid UTF-8, each invalid byte replaced by
// U+FFFD, the one rule for all of them.
void MakeValidUtf8(json::value& value) {
  // Repairs in place and walks down through arrays and objects, so a name deep inside a list is
  // covered too. Member names are left as they are.
  if (value.is_string()) {
    json::string& text = value.as_string();
    if (!wire::IsValidUtf8(text)) text = wire::ValidUtf8(text);
  } else if (value.is_array()) {
    for (json::value& item : value.as_array()) MakeValidUtf8(item);
  } else if (value.is_object()) {
    for (auto& member : value.as_object()) MakeValidUtf8(member.value());
  }
}

// Takes the body by value because the UTF-8 repair changes it before it is serialized.
HttpListener::Response Json(const HttpListener::Request& request, http::status status, json::value body) {
  MakeValidUtf8(body);
  return listener::MakeResponse(request, status, JsonType, json::serialize(body) + "\n");
}

// The port of a Host header's value, or nothing when it names none; false
// when the value is not a host and optional port.
bool SplitHost(std::string_view value, std::string_view& host, std::optional<uint16_t>& port) {
  // What follows the host: nothing, or a colon and the port. "[::1]:8080" gives the host "::1" and
  // the rest ":8080".
  std::string_view rest;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    // An IPv6 address without brackets does not get through: "::1" leaves an empty host, and
    // "fe80::1" leaves ":1" as its port, which is no number.
    const std::size_t colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (host.empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  // A colon with no digits after it is refused, as is 65536. `port` is written only here, so a
  // caller that passes in an empty optional can tell "no port" from a port.
  const auto number = Number(rest.substr(1));
  if (!number || *number > 65535) return false;
  port = static_cast<uint16_t>(*number);
  return true;
}

// Host names compare without regard to case, and one trailing dot, the mark of a fully qualified
// name, does not count: "LocalHost." equals "localhost". The casts keep bytes above 127 from
// reaching tolower as negative values, which is undefined.
bool SameName(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The one shape of a refusal in this API: a JSON object whose "error" says why. The text may quote
// what a client sent, since Json repairs invalid UTF-8.
HttpListener::Response Failure(const HttpListener::Request& request, http::status status, const std::string& why) {
  return Json(request, status, json::object{{"error", why}});
}

// A time as the API shows it, in UTC with its "Z"; one the calendar cannot
// hold (a ban file may say anything) as its seconds since 1970.
std::string UtcText(int64_t seconds) {
  const auto text = base::UtcText(seconds);
  return text ? *text + "Z" : std::to_string(seconds);
}

int64_t UnixSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}


// The request's JSON object; an empty body is an empty object.
std::optional<json::object> BodyObject(const HttpListener::Request& request) {
  if (request.body().empty()) return json::object{};
  // With an error code, parse reports malformed text instead of throwing, so bad JSON and JSON
  // that is no object both come back as nothing, and Dispatch answers 400.
  boost::system::error_code error;
  json::value value = json::parse(request.body(), error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// Nothing both for an absent member and for one that is not a string. A caller that must tell the
// two apart looks for the key first, as AddBan does for the reason.
std::optional<std::string> TextMember(const json::object& body, const char* key) {
  const auto* value = body.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// Absent: `fallback`; not a whole number in [least, most]: nothing.
std::optional<int64_t> WholeMember(const json::object& body, const char* key, int64_t fallback, int64_t least,
                                   int64_t most) {
  // A member that is present but null is not absent: it gets no fallback and is refused below as
  // not a number.
  const auto* value = body.if_contains(key);
  if (value == nullptr) return fallback;
  int64_t number = 0;
  if (value->is_int64()) {
    number = value->as_int64();
  } else if (value->is_uint64() || !value->is_double()) {
    // The parser stores an integer as int64 when it fits, so a uint64 here is above the largest
    // int64 and outside any range a caller can give.
    return std::nullopt;
  } else {
    const double d = value->as_double();
    // A whole number may be written as 300.0 or 3e2, while 300.5 is refused. The range is tested
    // before the cast, because casting a double that int64 cannot hold is undefined; the negated
    // form also refuses a NaN.
    if (!(d >= static_cast<double>(least) && d <= static_cast<double>(most)) || d != static_cast<double>(static_cast<int64_t>(d))) {
      return std::nullopt;
    }
    number = static_cast<int64_t>(d);
  }
  if (number < least || number > most) return std::nullopt;
  return number;
}

// "admin NAME from ADDRESS", the name as the request gave it (bounded and escaped).
std::string Operator(const json::object& body, const std::string& peer) {
  std::string name = TextMember(body, "by").value_or("");
  // Cut before escaping, so the bound counts the bytes as they were sent and no escape sequence is
  // cut in half. The escaped name may be longer than the bound.
  if (name.size() > AdminApi::MaxOperatorNameBytes) name.resize(AdminApi::MaxOperatorNameBytes);
  name = base::EscapeControlCharacters(name);
  return name.empty() ? "admin from " + peer : "admin " + name + " from " + peer;
}

// The token after the "Bearer" scheme, whose name is compared without regard to case, as HTTP has
// it. Empty when the header is missing, has another scheme or has nothing after the space. The
// result is a view into the request and lives no longer than it.
std::string_view BearerToken(const HttpListener::Request& request) {
  const auto field = request.find(http::field::authorization);
  if (field == request.end()) return {};
  const std::string_view value(field->value().data(), field->value().size());
  constexpr std::string_view Scheme = "Bearer ";
  if (value.size() <= Scheme.size()) return {};
  for (std::size_t i = 0; i < Scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(Scheme[i]))) {
      return {};
    }
  }
  return value.substr(Scheme.size());
}

// Shared by the ban handlers, so that a missing pattern is refused in the same words whatever the
// method.
HttpListener::Response NoPattern(const HttpListener::Request& request) {
  return Failure(request, http::status::bad_request, "a ban needs a \"pattern\" text");
}

// An `until` of 0 means a ban without end and is shown as null, so that a reader does not take it
// for a time in 1970.
json::object BanJson(const admission::BanList::Ban& ban) {
  json::object o{{"pattern", ban.pattern}, {"reason", ban.reason}, {"since", UtcText(ban.since)}};
  o["until"] = ban.until == 0 ? json::value(nullptr) : json::value(UtcText(ban.until));
  return o;
}

}  // namespace

AdminApi::AdminApi(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
                   listener::Server& server, const account::AccountManager& accounts, std::string token)
    : server_(server),
      accounts_(accounts),
      token_(std::move(token)),
      heldBackTimer_(io),
      refusedLines_([this] { refusedLines_.ReportAfterASecond(heldBackTimer_); }),
      sampleTimer_(io),
      listener_(io, endpoint, "admin TCP socket", RequestLimits.GroupedBy(server.Config().ipv6_prefix_length),
                [this](const HttpListener::Request& request, const std::string& peer) {
                  return Answer(request, peer);
                }) {
  const auto& m = base::Metrics::Instance();
  // The metrics are running totals. Reading them here makes the first sample count the frames
  // since this start rather than since the process began.
  lastFramesIn_ = base::Metrics::Read(m.framesReceived);
  lastFramesOut_ = base::Metrics::Read(m.framesSent);
  // Must be set before TakeSample, which arms the timer for this time.
  nextSample_ = base::Clock::TimerNow() + SampleInterval;
  TakeSample();
}

// Arms the timer for one sample; its handler takes the sample and calls this again, so one wait is
// pending at a time.
void AdminApi::TakeSample() {
  sampleTimer_.expires_at(nextSample_);
  sampleTimer_.async_wait([this](const boost::system::error_code& error) {
    // A cancelled wait, as when the timer is destroyed, ends the chain here, before any member is
    // touched.
    if (error) return;
    const auto& m = base::Metrics::Instance();
    const uint64_t in = base::Metrics::Read(m.framesReceived);
    const uint64_t out = base::Metrics::Read(m.framesSent);
    const double seconds = std::chrono::duration<double>(SampleInterval).count();
    // The rates are the growth of the totals over one interval: 250 more frames in an interval of
    // 5 seconds would be 50 per second.
    samples_.push_back({admission::BanList::Now(), server_.ConnectionCount(),
                        static_cast<double>(in - lastFramesIn_) / seconds,
                        static_cast<double>(out - lastFramesOut_) / seconds});
    // One sample is added per call, so dropping the single oldest one is enough to keep the bound.
    if (samples_.size() > MaxSamples) samples_.pop_front();
    lastFramesIn_ = in;
    lastFramesOut_ = out;
    // The next time is counted from the planned one, not from now, so a handler that runs a little
    // late does not shift the beat. After a long stall that time would lie in the past and the
    // missed samples would fire in a burst, which the check below prevents.
    nextSample_ += SampleInterval;
    // A loop that fell far behind takes up the beat from now.
    const auto now = base::Clock::TimerNow();
    if (nextSample_ < now) nextSample_ = now + SampleInterval;
    TakeSample();
  });
}

// Tells whether the Host header names this API, which keeps a web page from reaching it through a
// host name of its own. Beast gives the version as 11 for HTTP/1.1, so a request without the
// header passes only below that.
bool AdminApi::ServesHost(const HttpListener::Request& request) const {
  const auto field = request.find(http::field::host);
  // HTTP/1.0 has no Host: a browser always sends one.
  if (field == request.end()) return request.version() < 11;
  std::string_view host;
  std::optional<uint16_t> port;
  if (!SplitHost(std::string_view(field->value().data(), field->value().size()), host, port)) return false;
  // An address written out or localhost, at this listener's port: a page
  // that rebinds a name of its own to this address never sends these.
  boost::system::error_code notAddress;
  // Parsed only to learn whether the host is an IP address; the address itself is not used.
  boost::asio::ip::make_address(std::string(host), notAddress);
  if (!notAddress || SameName(host, "localhost")) return !port || *port == listener_.Port();
  for (const std::string& allowed : server_.Config().admin_hosts) {
    std::string_view allowedHost;
    std::optional<uint16_t> allowedPort;
    // An entry of the configuration that is not a host and optional port matches nothing and is
    // passed over.
    if (!SplitHost(allowed, allowedHost, allowedPort) || !SameName(host, allowedHost)) continue;
    // An entry without a port admits any port. With one, "console:8443" admits just that port, and
    // "console:80" also admits a Host without a port, since browsers leave out HTTP's default port
    // 80.
    if (!allowedPort || allowedPort == port || (!port && *allowedPort == 80)) return true;
  }
  return false;
}

// What Dispatch hands to a handler. It refers to the request and to locals of Dispatch, so a
// handler must not keep it beyond its own return.
struct AdminApi::Call {
  const HttpListener::Request& request;
  const std::string& peer;
  // The request's JSON object; empty for a page.
  const json::object& body;
  // The row's path, and what its "*" stood for.
  std::string_view route;
  // Empty for a route without a "*".
  std::string_view segment;
};

namespace {

// Whether `path` is one of `route`'s, and what its "*" stands for. The two
// sides may overlap ("/api/sessions/kick"): then it stands for nothing.
bool Matches(std::string_view route, std::string_view path, std::string_view& segment) {
  const std::size_t star = route.find('*');
  if (star == std::string_view::npos) return route == path;
  const std::string_view before = route.substr(0, star);
  const std::string_view after = route.substr(star + 1);
  if (!path.starts_with(before) || !path.ends_with(after)) return false;
  // "/api/sessions/42/kick" has 21 characters, so 21 - 14 - 5 leaves the 2 of "42".
  // "/api/sessions/kick" has 18, fewer than 19, and the subtraction would wrap around; its empty
  // segment makes Kick answer that an id is a number.
  segment = path.size() >= before.size() + after.size()
                ? path.substr(before.size(), path.size() - before.size() - after.size())
                : std::string_view();
  return true;
}

// Divides paths that need the token from pages that do not, both in the check on the route table
// and in Dispatch for paths without a row.
constexpr std::string_view ApiPrefix = "/api/";

}  // namespace

std::span<const AdminApi::Route> AdminApi::Routes() {
  using http::verb;
  // Rows with the same path belong together: Dispatch prefers the row with the request's method
  // and falls back to the AnyOtherMethod row. Where a path has neither, as for a POST to
  // "/api/status", MethodNotAllowed answers. The table is static, so the returned span stays
  // valid.
  static constexpr Route Table[] = {
      {verb::get, "/", Access::Page, &AdminApi::Console},
      {verb::head, "/", Access::Page, &AdminApi::Console},
      {AnyOtherMethod, "/", Access::Page, &AdminApi::ConsoleMethod},
      {verb::get, "/console", Access::Page, &AdminApi::Console},
      {verb::head, "/console", Access::Page, &AdminApi::Console},
      {AnyOtherMethod, "/console", Access::Page, &AdminApi::ConsoleMethod},
      {verb::get, "/api/status", Access::Token, &AdminApi::Status},
      {verb::get, "/api/sessions", Access::Token, &AdminApi::Sessions},
      {verb::get, "/api/users", Access::Token, &AdminApi::Users},
      {verb::get, "/api/samples", Access::Token, &AdminApi::Samples},
      {verb::post, "/api/sessions/*/kick", Access::Token, &AdminApi::Kick},
      {verb::get, "/api/bans", Access::Token, &AdminApi::ListBans},
      {verb::post, "/api/bans", Access::Token, &AdminApi::AddBan},
      {verb::delete_, "/api/bans", Access::Token, &AdminApi::RemoveBan},
      {AnyOtherMethod, "/api/bans", Access::Token, &AdminApi::OtherBanMethod},
      {verb::post, "/api/drain", Access::Token, &AdminApi::Drain},
  };
  // A path nobody serves is refused by where it lies: under /api/ only after
  // the token is checked. So every row must lie where its access says.
  static_assert(std::all_of(std::begin(Table), std::end(Table), [](const Route& route) {
    // A new row on the wrong side of the prefix fails to compile, rather than giving its path
    // another access rule than its unknown neighbours have.
    return route.path.starts_with(ApiPrefix) == (route.access == Access::Token);
  }));
  return Table;
}

// The single way out for answers, so refusals carry these headers as well as the handlers'
// results.
HttpListener::Response AdminApi::Answer(const HttpListener::Request& request, const std::string& peer) {
  HttpListener::Response response = Dispatch(request, peer);
  // Never inside another site's frame: nothing can be clicked through it.
  response.set("X-Frame-Options", "DENY");
  // The console page brings a policy of its own, which setting the field again would replace.
  if (response.find("Content-Security-Policy") == response.end()) {
    response.set("Content-Security-Policy", "frame-ancestors 'none'");
  }
  return response;
}

// The order of the checks decides what a caller learns: wrong host 421, unknown page 404, wrong
// token 401, bad body 400, unknown API path 404, and last a method the path does not take, 405.
HttpListener::Response AdminApi::Dispatch(const HttpListener::Request& request, const std::string& peer) {
  if (!ServesHost(request)) {
    const auto field = request.find(http::field::host);
    refusedLines_.Error(base::FormatText("Admin request from %s refused: Host \"%s\" is not served here", peer,
                                         std::string(field == request.end() ? "" : field->value())),
                        "admin API");
    return Failure(request, http::status::misdirected_request, "this host name is not served here");
  }
  const std::string_view target(request.target().data(), request.target().size());
  // The query is dropped before matching, so "/api/status?x=1" is the path "/api/status".
  const std::string_view path = target.substr(0, target.find('?'));
  const http::verb method = request.method();

  // The row of the path and method; else the path's row for any other
  // method; `known` the first row of the path at all.
  const Route* known = nullptr;
  const Route* taken = nullptr;
  const Route* other = nullptr;
  std::string_view segment;
  // Goes through the whole table, since the row for the method may come after the first row of the
  // path. PUT on "/api/bans" makes the GET row `known`, leaves `taken` null and sets `other`, so
  // OtherBanMethod runs.
  for (const Route& route : Routes()) {
    std::string_view matched;
    if (!Matches(route.path, path, matched)) continue;
    if (known == nullptr) {
      known = &route;
      segment = matched;
    }
    if (route.method == AnyOtherMethod) {
      if (other == nullptr) other = &route;
    } else if (route.method == method && taken == nullptr) {
      taken = &route;
    }
  }
  // A path without a row is judged by its prefix alone, which agrees with the table because of its
  // static_assert.
  const bool token = known != nullptr ? known->access == Access::Token : path.starts_with(ApiPrefix);
  if (known == nullptr && !token) return Failure(request, http::status::not_found, "no such page");

  // Static, so that the Call of a page has an empty object to refer to.
  static const json::object NoBody;
  std::optional<json::object> body;
  if (token) {
    // Comes before the body is parsed and before an unknown API path is reported, so without the
    // token both get the same 401.
    if (!admin_token::SameToken(BearerToken(request), token_)) {
      refusedLines_.Error(base::FormatText("Admin request from %s refused: missing or wrong token", peer),
                          "admin API");
      auto response = Failure(request, http::status::unauthorized, "a valid bearer token is needed");
      response.set(http::field::www_authenticate, "Bearer");
      return response;
    }
    // Done for each API call whatever its method: a GET with a malformed body is refused too,
    // though its handler would not read it.
    body = BodyObject(request);
    if (!body) return Failure(request, http::status::bad_request, "the body is not a JSON object");
  }
  if (known == nullptr) return Failure(request, http::status::not_found, "no such API call");

  const Call call{request, peer, body ? *body : NoBody, known->path, segment};
  const Route* route = taken != nullptr ? taken : other;
  return route != nullptr ? (this->*route->handle)(call) : MethodNotAllowed(call);
}

// Collects the methods from the route table, so the text and the Allow header follow the rows:
// "/api/bans" gives "GET, POST, DELETE". The comparison is with the row's path, "*" included, not
// with the path requested.
HttpListener::Response AdminApi::MethodNotAllowed(const Call& call) const {
  std::string allowed;
  for (const Route& route : Routes()) {
    if (route.path != call.route || route.method == AnyOtherMethod) continue;
    if (!allowed.empty()) allowed += ", ";
    allowed += http::to_string(route.method);
  }
  auto response = Failure(call.request, http::status::method_not_allowed, "use " + allowed);
  response.set(http::field::allow, allowed);
  return response;
}

// Serves GET and HEAD alike; HEAD gets the headers without the page.
HttpListener::Response AdminApi::Console(const Call& call) {
  const bool get = call.request.method() == http::verb::get;
  auto response = listener::MakeResponse(call.request, http::status::ok, "text/html; charset=utf-8",
                                         get ? std::string(AdminConsolePage) : std::string());
  response.set(http::field::cache_control, "no-store");
  // The page's script and styles are inline and need 'unsafe-inline'; other loads are held to the
  // same origin. frame-ancestors is repeated here because Answer leaves an existing policy alone.
  response.set("Content-Security-Policy",
               "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  return response;
}

// Reached by methods other than GET and HEAD, which have rows of their own.
HttpListener::Response AdminApi::ConsoleMethod(const Call& call) {
  return Failure(call.request, http::status::method_not_allowed, "the console is read with GET");
}

HttpListener::Response AdminApi::Status(const Call& call) {
  const auto& m = base::Metrics::Instance();
  json::object counters;
  for (const auto group : {ConnectionCounters(), TrafficCounters()}) {
    for (const SharedCounter& c : group) {
      // A counter without a status key is left out of this answer. `counter` is a pointer to a
      // member, which picks the value out of the one Metrics instance.
      if (c.statusKey != nullptr) counters[c.statusKey] = base::Metrics::Read(m.*c.counter);
    }
  }
  // Taken once, so the users and the queued bytes in the answer come from the same reading.
  const listener::Server::Load load = server_.CurrentLoad();
  const auto& config = server_.Config();
  return Json(call.request, http::status::ok,
              json::object{
                  {"name", config.server_name},
                  {"version", base::version::Text},
                  {"connections", server_.ActiveSessionCount()},
                  {"capacity", config.capacity},
                  {"stage", config.stage},
                  {"uptime_seconds", std::chrono::duration_cast<std::chrono::seconds>(
                                         base::Clock::SteadyNow() - server_.StartedAt())
                                         .count()},
                  {"draining", server_.Draining()},
                  {"logged_in", load.users},
                  {"users_known", accounts_.UserCount()},
                  {"queued_write_bytes", load.queuedWriteBytes},
                  {"counters", std::move(counters)},
              });
}

HttpListener::Response AdminApi::Sessions(const Call& call) {
  json::array list;
  for (const auto& s : server_.Operators().Sessions()) {
    json::object o{{"id", s.connectionId},
                   {"user_id", s.userId},
                   {"address", s.address},
                   {"connected_since", UtcText(UnixSeconds(s.since))},
                   {"logged_in", s.userId != wire::NoUser},
                   {"frames_in", s.traffic.framesIn},
                   {"bytes_in", s.traffic.bytesIn},
                   {"frames_out", s.traffic.framesOut},
                   {"bytes_out", s.traffic.bytesOut},
                   {"queued_bytes", s.queuedBytes}};
    // A session without a login has no account to look up, so its name is null.
    o["name"] = s.userId == wire::NoUser ? json::value(nullptr) : json::value(accounts_.NameOf(s.userId));
    list.push_back(std::move(o));
  }
  return Json(call.request, http::status::ok, json::object{{"sessions", std::move(list)}});
}

HttpListener::Response AdminApi::Users(const Call& call) {
  json::array list;
  // The list stops at MaxListedUsers while "total" comes from the account manager's own count, so
  // a reader can see that the list was cut.
  for (const auto& user : accounts_.Summaries(MaxListedUsers)) {
    list.push_back(json::object{{"id", user.id},
                                {"name", user.name},
                                {"online", user.online},
                                {"revision", user.revision},
                                {"removal_pending", user.removalPending}});
  }
  return Json(call.request, http::status::ok,
              json::object{{"users", std::move(list)}, {"total", accounts_.UserCount()}});
}

// Oldest first, as TakeSample appends at the back. The list is empty until the first interval has
// passed.
HttpListener::Response AdminApi::Samples(const Call& call) {
  json::array list;
  for (const Sample& s : samples_) {
    list.push_back(json::object{{"time", s.time},
                                {"connections", s.connections},
                                {"frames_in_per_second", s.framesInPerSecond},
                                {"frames_out_per_second", s.framesOutPerSecond}});
  }
  return Json(call.request, http::status::ok,
              json::object{{"interval_seconds", SampleInterval.count()}, {"samples", std::move(list)}});
}

HttpListener::Response AdminApi::Kick(const Call& call) {
  // The segment is whatever stood between the fixed parts of the path, even text with a slash in
  // it, so it is checked here.
  const auto id = Number(call.segment);
  if (!id) return Failure(call.request, http::status::bad_request, "a session id is a number");
  if (!server_.Operators().Kick(*id, Operator(call.body, call.peer))) {
    return Failure(call.request, http::status::not_found, "no open session has id " + std::to_string(*id));
  }
  return Json(call.request, http::status::ok, json::object{{"kicked", *id}});
}

HttpListener::Response AdminApi::ListBans(const Call& call) {
  json::array list;
  for (const auto& ban : server_.Bans().List(admission::BanList::Now())) list.push_back(BanJson(ban));
  return Json(call.request, http::status::ok, json::object{{"bans", std::move(list)}});
}

// Everything the request says is checked before anything changes. Then the ban is stored, and last
// the open sessions it matches are closed.
HttpListener::Response AdminApi::AddBan(const Call& call) {
  const auto pattern = TextMember(call.body, "pattern");
  if (!pattern) return NoPattern(call.request);
  const std::string who = Operator(call.body, call.peer);
  const auto seconds = WholeMember(call.body, "seconds", 0, 0, MaxBanSeconds);
  if (!seconds) {
    return Failure(call.request, http::status::bad_request,
                   "\"seconds\" is a whole number from 0 (no end) to " + std::to_string(MaxBanSeconds));
  }
  // An absent reason becomes an empty text; one that is present but not a string is refused.
  const auto reason = call.body.contains("reason") ? TextMember(call.body, "reason") : std::string();
  if (!reason) return Failure(call.request, http::status::bad_request, "\"reason\" is a text");
  admission::BanList& bans = server_.Bans();
  const int64_t now = admission::BanList::Now();
  // The end is a point in time: 60 seconds given at time 1000 end at 1060. Zero seconds keep
  // `until` at 0, which stands for no end.
  admission::BanList::Ban ban{*pattern, *reason, now, *seconds == 0 ? 0 : now + *seconds};
  if (const auto why = bans.Check(ban)) return Failure(call.request, http::status::bad_request, *why);
  try {
    // A throw here means the ban was not kept: the caller gets a 500 with the cause, and no
    // session is closed.
    bans.Add(ban);
  } catch (const std::exception& e) {
    base::LogError(
        base::FormatText("Ban of %s by %s not kept: %s", base::EscapeControlCharacters(*pattern), who, e.what()));
    return Failure(call.request, http::status::internal_server_error, std::string("not kept: ") + e.what());
  }
  base::LogInfo("Ban added by %s: %s, %s, reason \"%s\"", who, ban.pattern,
                ban.until == 0 ? std::string("no end") : "until " + UtcText(ban.until), ban.reason);
  // Closes the sessions the new ban matches; the answer carries how many there were.
  const int closed = server_.Operators().CloseMatching(ban.pattern, who);
  json::object answer = BanJson(ban);
  answer["closed_sessions"] = closed;
  return Json(call.request, http::status::ok, answer);
}

HttpListener::Response AdminApi::RemoveBan(const Call& call) {
  const auto pattern = TextMember(call.body, "pattern");
  if (!pattern) return NoPattern(call.request);
  const std::string who = Operator(call.body, call.peer);
  // Declared outside the try, so that two outcomes stay apart: an exception is a failure to keep
  // the change and gives 500, while false means there was no such ban and gives 404.
  bool removed = false;
  try {
    removed = server_.Bans().Remove(*pattern);
  } catch (const std::exception& e) {
    base::LogError(base::FormatText("Removal of the ban of %s by %s not kept: %s",
                                    base::EscapeControlCharacters(*pattern), who, e.what()));
    return Failure(call.request, http::status::internal_server_error, std::string("not kept: ") + e.what());
  }
  if (!removed) return Failure(call.request, http::status::not_found, "no ban has that pattern");
  base::LogInfo("Ban removed by %s: %s", who, *pattern);
  return Json(call.request, http::status::ok, json::object{{"removed", *pattern}});
}

// A body without a pattern is refused as a ban or its removal would be,
// whatever the method.
HttpListener::Response AdminApi::OtherBanMethod(const Call& call) {
  // PUT with a pattern gets 405 and the list of allowed methods; without one it gets 400.
  if (!TextMember(call.body, "pattern")) return NoPattern(call.request);
  return MethodNotAllowed(call);
}

HttpListener::Response AdminApi::Drain(const Call& call) {
  // Without "seconds" the drain is given 300; 0 is refused, as the least is 1.
  const auto seconds = WholeMember(call.body, "seconds", 300, 1, MaxDrainSeconds);
  if (!seconds) {
    return Failure(call.request, http::status::bad_request,
                   "\"seconds\" is a whole number from 1 to " + std::to_string(MaxDrainSeconds));
  }
  // A second request is refused with 409 and leaves the time limit of the running drain as it was.
  if (server_.Draining()) return Failure(call.request, http::status::conflict, "the server is draining already");
  base::LogInfo("Drain requested by %s: refusing new connections, stopping when none is left or in %d s",
                Operator(call.body, call.peer), *seconds);
  server_.Operators().Drain(std::chrono::seconds(*seconds));
  // Answers 202 rather than 200 because the drain goes on after this answer; "connections" says
  // how many are still there.
  return Json(call.request, http::status::accepted,
              json::object{{"draining", true}, {"seconds", *seconds}, {"connections", server_.ConnectionCount()}});
}

}  // namespace kavora::server
