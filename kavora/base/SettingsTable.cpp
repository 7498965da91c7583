/*
 * Holds every setting as a row of one compile-time array, with the functions that look rows up and
 * apply or print their defaults. Small builders, one or two per kind of value, make the rows, and
 * the pointer to a Config member that each takes fixes the type of its row. Resetting and printing
 * a default both branch on that type, so they must agree with the builders on whether a kind keeps
 * its default in `number` or in `text`. The array is constant and has static storage, so the span
 * and row pointers handed out need no lock and no owner.
 */
#include <kavora/base/SettingsTable.h>

#include <algorithm>
#include <array>
#include <type_traits>

namespace kavora::base {

namespace {

using Reload = Setting::Reload;
constexpr Reload Live = Reload::Live;
constexpr Reload Restart = Reload::Restart;

// The range of an int32_t setting; open above unless `most` is given.
struct Range {
  int64_t least;
  // With `{1}` a row allows 1 to 2147483647, the largest value its int32_t member can hold; `{0,
  // 64}` closes the range at both ends.
  int64_t most = std::numeric_limits<int32_t>::max();
};

// The range is exactly that of a uint16_t, so the cast in Reset loses nothing. Zero is inside it
// because some rows use 0 to leave a listener off.
constexpr Setting Port(std::string_view key, uint16_t Config::*member, uint16_t fallback, Reload reload,
                       std::string_view doc) {
  // Designated initializers must keep the order in which Setting declares its fields. A field left
  // out takes the default written there, here an unset `address` and an empty `text`.
  return {.key = key, .member = member, .least = 0, .most = 65535, .number = fallback, .reload = reload, .doc = doc};
}

// Nothing here compares `fallback` with `range`, so a new row must itself give a default inside
// its bounds, as `capacity` does with 20 in a range that starts at 1. Since `fallback` is an
// int32_t, it goes through the int64_t `number` and back without loss.
constexpr Setting Whole(std::string_view key, int32_t Config::*member, int32_t fallback, Range range, Reload reload,
                        std::string_view doc) {
  return {.key = key,
          .member = member,
          .least = range.least,
          .most = range.most,
          .number = fallback,
          .reload = reload,
          .doc = doc};
}

constexpr Setting Switch(std::string_view key, bool Config::*member, bool fallback, Reload reload,
                         std::string_view doc) {
  // The default shares `number` with the whole numbers, as 1 or 0. `least` and `most` both stay 0,
  // so they do not describe a switch, whose `number` may be 1.
  return {.key = key, .member = member, .number = fallback ? 1 : 0, .reload = reload, .doc = doc};
}

// Without a length argument `longest` keeps the largest size_t, which is no limit in practice. The
// row stores only a view of `fallback`, so the characters must outlive the table, as string
// literals do.
constexpr Setting Text(std::string_view key, std::string Config::*member, std::string_view fallback, Reload reload,
                       std::string_view doc) {
  return {.key = key, .member = member, .text = fallback, .reload = reload, .doc = doc};
}

// A text of at most `longest` bytes.
constexpr Setting Text(std::string_view key, std::string Config::*member, std::string_view fallback,
                       std::size_t longest, Reload reload, std::string_view doc) {
  return {.key = key, .member = member, .longest = longest, .text = fallback, .reload = reload, .doc = doc};
}

// An address fills the same kind of member as a plain text, so the `address` flag is all that
// tells the two apart. Reset and DefaultText ignore it and treat the row as a text.
constexpr Setting Address(std::string_view key, std::string Config::*member, std::string_view fallback, Reload reload,
                          std::string_view doc) {
  return {.key = key, .member = member, .address = true, .text = fallback, .reload = reload, .doc = doc};
}

// There is no fallback argument because a list always starts empty: Reset clears it and
// DefaultText writes `[]`. A list with entries by default would need a new field in Setting and a
// change in both of those.
constexpr Setting List(std::string_view key, std::vector<std::string> Config::*member, Reload reload,
                       std::string_view doc) {
  return {.key = key, .member = member, .reload = reload, .doc = doc};
}

// Live: what later connections, commands, logins and status replies read.
// Restart: the sockets' addresses and ports, and what the start sets up once.
constexpr std::array Settings{
    Port("port", &Config::port, 39390, Restart,
        R"doc(TCP port for clients and UDP port for the status query (open both in a firewall))doc"),
    // Both go into every status reply: bounded, so that a reply stays small.
    Text("server_name", &Config::server_name, "KVR Server", Config::MaxStatusTextBytes, Live,
        R"doc(name shown in the status reply (a string of at most 100 bytes))doc"),
    Text("stage", &Config::stage, "stage:Velmora", Config::MaxStatusTextBytes, Live,
        R"doc(the stage this server hosts, sent to clients and shown in the status reply (a string of at most 100 bytes))doc"),
    // A limit of zero or less would refuse or close every connection.
    Whole("capacity", &Config::capacity, 20, {1}, Live,
        R"doc(most connections at once, 1 or more; further ones are refused)doc"),
    Whole("receive_limit_1", &Config::receive_limit_1, 60, {1}, Live,
        R"doc(bytes per second from one connection above which its commands are dropped (1 or more))doc"),
    Whole("receive_limit_2", &Config::receive_limit_2, 100, {1}, Live,
        R"doc(bytes per second from one connection above which it is closed (1 or more))doc"),
    Whole("login_timeout_seconds", &Config::login_timeout_seconds, 30, {0}, Restart,
        R"doc(seconds a connection has to complete its login (a key accepted and the stage requested) before it is closed (0: no deadline))doc"),
    Whole("max_connections_per_address", &Config::max_connections_per_address, 0, {0}, Restart,
        R"doc(connections one client address may hold at once; further ones are refused like a full server (0: no limit; the example config sets 8). An IPv4 client counts by its whole address, an IPv6 client by its first `ipv6_prefix_length` bits)doc"),
    Whole("max_users", &Config::max_users, 100000, {1}, Restart,
        R"doc(most users the server keeps at once; a new one evicts the longest logged-out user, and is refused (connection closed) when every user is online (below 1: the default))doc"),
    List("blocking_address_patterns", &Config::blocking_address_patterns, Live,
        R"doc(client addresses to turn away, with `*` (any run) and `?` (one character), e.g. `"192.168.*"`; IPv4 clients are matched in dotted form also when the server listens on `"::"`)doc"),
    Address("address", &Config::address, "0.0.0.0", Restart,
        R"doc(the numeric local address the TCP and UDP sockets bind; `"::"` takes IPv6 and IPv4 clients both, `"127.0.0.1"` only local ones)doc"),
    Port("metrics_port", &Config::metrics_port, 0, Restart,
        R"doc(TCP port of the metrics page (see Metrics); 0 leaves it off)doc"),
    Address("metrics_address", &Config::metrics_address, "127.0.0.1", Restart,
        R"doc(the numeric address the metrics page binds)doc"),
    Text("signing_key_file", &Config::signing_key_file, "", Restart,
        R"doc(the file that keeps the server's signing key, relative to the working directory; empty: a new key every start, which no client can pin (see below))doc"),
    Address("admin_address", &Config::admin_address, "127.0.0.1", Restart,
        R"doc(the numeric address the admin API binds)doc"),
    Port("admin_port", &Config::admin_port, 0, Restart,
        R"doc(TCP port of the admin API and web console (see Admin API); 0 leaves it off)doc"),
    List("admin_hosts", &Config::admin_hosts, Restart,
        R"doc(host names the admin console and API answer for besides IP addresses and `localhost` (see "Admin API and console"))doc"),
    Text("admin_token_file", &Config::admin_token_file, "admin_token", Restart,
        R"doc(the file holding the admin API's bearer token; made with a random token (mode 0600) at the first start with `admin_port` set)doc"),
    Text("bans_file", &Config::bans_file, "bans.json", Restart,
        R"doc(where the bans added through the admin API are kept; read at every start, whether or not the admin API is on)doc"),
    Switch("status_udp", &Config::status_udp, true, Live,
        R"doc(whether the UDP socket answers the status query (`false`: no answer; the login test datagrams still go out))doc"),
    Whole("status_queries_per_address", &Config::status_queries_per_address, 10, {1}, Live,
        R"doc(status queries answered a second from one address; more are dropped silently)doc"),
    Whole("status_queries_per_second", &Config::status_queries_per_second, 500, {1}, Live,
        R"doc(status queries answered a second in all, spread over the second (at most a tenth of it at once))doc"),
    Whole("log_lines_per_second", &Config::log_lines_per_second, 1000, {1}, Live,
        R"doc(log lines a second that connections may cause together (see Logs))doc"),
    Whole("log_bytes_per_second", &Config::log_bytes_per_second, 131072, {1}, Live,
        R"doc(log bytes a second that connections may cause together)doc"),
    Whole("idle_timeout_seconds", &Config::idle_timeout_seconds, 0, {0}, Restart,
        R"doc(seconds a logged-in connection may send no frame that decodes (a frame the server drops as broken does not count) before it is closed with "INFO: Idle for N s, closing: ADDRESS" (0: never, the default: a client may stay quiet as long as it likes). Game connections use TCP keep-alive (first probe after 60 s of silence, six probes 10 s apart), which closes a connection whose peer vanished without a FIN within about two minutes, without the client sending anything; with a timeout set, a client that only listens sends the keep-alive frame `00 7E` (see docs/protocol.md))doc"),
    Whole("ipv6_prefix_length", &Config::ipv6_prefix_length, 64, {1, 128}, Restart,
        R"doc(leading bits of an IPv6 client's address that every per-address limit (connections, status answers, the HTTP listeners, the autoban) counts as one address (1 to 128); a link-local address counts by itself and its interface)doc"),
    Whole("autoban_count", &Config::autoban_count, 20, {0}, Restart,
        R"doc(refusals for its share of connections or banishments (never refusals because the server is full) of one address within `autoban_window_seconds` that have it refused for `autoban_seconds`, with one "INFO: Autoban of ADDRESS …" line per ban (0: off))doc"),
    Whole("autoban_window_seconds", &Config::autoban_window_seconds, 60, {1}, Restart,
        R"doc(the window for `autoban_count` (at least 1))doc"),
    Whole("autoban_seconds", &Config::autoban_seconds, 300, {1}, Restart,
        R"doc(how long a banned address is refused (at least 1))doc"),
    Whole("log_keep_files", &Config::log_keep_files, 30, {0}, Restart,
        R"doc(log files kept in `log/`: at each start, once the start lines are written, the oldest beyond this many (the new one counted) are removed and one line says so; 0 keeps them all)doc"),
    Whole("relay_threads", &Config::relay_threads, 0, {0, 64}, Restart,
        R"doc(threads, the run loop counted, that share the relay's per-receiver work (staging, ciphering, framing: the bulk of a full stage's cost) once at least 32 receivers per thread have frames in one tick; 0: one per CPU the process may use, at most 8; 1: all on the run loop. The handler and the store stay on the run loop in one order whatever the count)doc"),
    Whole("stop_grace_seconds", &Config::stop_grace_seconds, 0, {0, Config::MaxStopGraceSeconds}, Live,
        R"doc(seconds a SIGTERM or SIGINT leaves the connected players to finish before the server stops, refusing new connections meanwhile (0 to 3600; see Signals); 0: stop at once. Live on reload: the value in force when the signal comes counts)doc"),
};

}  // namespace

// Goes by the member pointer held in the variant: visiting it calls the lambda with the exact
// pointer type, and the branch for that type is chosen at compile time. Only this row's member is
// written, so a full set of defaults takes a Reset of each row.
void Setting::Reset(Config& config) const {
  std::visit(
      [&](auto field) {
        // A reference, so that the assignments below reach `config` itself. It also makes
        // `decltype(value)` a reference type, which has to be stripped before the comparisons with
        // bool and std::string can match.
        auto& value = config.*field;
        using T = std::remove_reference_t<decltype(value)>;
        // Tested before the integral branch because bool counts as integral too. The branches must
        // be `if constexpr`: a plain `if` would have to compile all of them for each type, and a
        // bool has no `clear()`.
        if constexpr (std::is_same_v<T, bool>) {
          value = number != 0;
        } else if constexpr (std::is_integral_v<T>) {
          // Narrows from int64_t to uint16_t or int32_t. The value fits because the builders took
          // the default in the member's own type.
          value = static_cast<T>(number);
        } else if constexpr (std::is_same_v<T, std::string>) {
          value = std::string(text);
        } else {
          // Left for the list of texts. A new member type in the variant would land here as well
          // if it has a `clear()`, so give it a branch of its own.
          value.clear();
        }
      },
      member);
}

// Checks the kinds in turn and leaves whole numbers for last, so `port` gives 39390, `status_udp`
// gives true and `admin_hosts` gives []. A new kind of member needs its own test here, or it would
// be printed as `number`.
std::string Setting::DefaultText() const {
  if (std::holds_alternative<bool Config::*>(member)) return number != 0 ? "true" : "false";
  if (std::holds_alternative<std::string Config::*>(member)) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    // The text goes between the quotes as it stands, without escapes. For `server_name` that makes
    // 10 bytes and 2 quotes, the 12 reserved above.
    quoted.append(1, '"').append(text).append(1, '"');
    return quoted;
  }
  if (std::holds_alternative<std::vector<std::string> Config::*>(member)) return "[]";
  // Both number types end here; `number` is an int64_t, so a port prints as digits like the rest.
  return std::to_string(number);
}

// A view of the static array, not a copy, so callers may keep it and pointers into it.
std::span<const Setting> SettingsTable() { return Settings; }

// Compares whole keys byte for byte, so case matters. The scan stops at the first match: if two
// rows had the same key, the second would never be found, so keys must stay unique. The table is
// short, and a linear search lets its rows keep their reading order.
const Setting* FindSetting(std::string_view key) {
  const auto found = std::find_if(Settings.begin(), Settings.end(), [&](const Setting& s) { return s.key == key; });
  // The end iterator must not be dereferenced, hence the test first; `&*` then turns the iterator
  // into a plain pointer to the row.
  return found == Settings.end() ? nullptr : &*found;
}

}  // namespace kavora::base
