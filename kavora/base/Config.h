#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavora::base {

// The server's settings, read from a JSON file. Every key is optional; a
// missing, unreadable or broken file gives every default. A value of the wrong
// type or out of its key's range takes the default, and a key the server does
// not know is ignored. Reading never reports anything itself; a Report tells
// the caller what was found. Each member's key, range, default and what a
// reload does with it are its row in SettingsTable.
struct Config {
  // What one reading found, for the log and the --check-config listing.
  struct Report {
    struct Value {
      std::string key;
      std::string text;  // the effective value, as the listing shows it
    };
    // A present value that could not be used, or a key that is not known.
    struct Problem {
      std::string key;
      // The key, what was found and what was expected, e.g.
      // Unusable setting "port": 70000 (expected a whole number from 0 to 65535)
      std::string what;
      // What is used instead: "using the default 39390", "ignored", ...
      std::string instead;
      // The key's whole value was unusable and replaced by its default; a
      // reload keeps the running value instead.
      bool replaced = false;
      // The key is none of the settings (a misspelling, perhaps).
      bool unknown = false;

      std::string Line() const { return what + "; " + instead; }
    };
    bool fileFound = false;
    // Why an existing file gave no settings at all; empty when it was read.
    std::string fileError;
    // Every key in reading order; a key added to the reading appears here too.
    std::vector<Value> values;
    // One per unusable value or unknown key, in reading order, unknown keys last.
    std::vector<Problem> problems;

    // The top-level keys the file gives, in its order.
    std::vector<std::string> given;

    bool AllUsable() const { return fileError.empty() && problems.empty(); }
    // True when a problem names `key` (the whole value or one of its items).
    bool HasProblem(std::string_view key) const;
    bool HasUnknownKey() const;
    bool Given(std::string_view key) const;
  };

  // All defaults, as the settings table gives them.
  Config();
  // Reads the file; never fails because of it.
  explicit Config(const std::string& fileName, Report* report = nullptr);
  // Reads the settings from JSON text, as the file constructor does.
  static Config FromText(std::string_view text, Report* report = nullptr);

  uint16_t port{};
  std::string server_name;
  std::string stage;
  int32_t capacity{};
  int32_t receive_limit_1{};
  int32_t receive_limit_2{};
  // Users the store holds at most; a value below 1 keeps the default.
  int32_t max_users{};
  std::vector<std::string> blocking_address_patterns;
  // The local address both sockets bind; "::" takes IPv6 and IPv4 both.
  std::string address;
  // The HTTP port of the metrics page; 0 leaves it off.
  uint16_t metrics_port{};
  std::string metrics_address;
  // Seconds a connection has to bind a user; 0 or less: no deadline.
  int32_t login_timeout_seconds{};
  // Connections one address may hold at once; 0: no limit.
  int32_t max_connections_per_address{};
  // Where the server keeps its signing key; empty: a new key every start.
  std::string signing_key_file;
  // The admin API and console's HTTP port; 0 leaves it off.
  std::string admin_address;
  uint16_t admin_port{};
  // Host names the admin listener answers for besides IP literals and
  // "localhost" (a name alone takes any port, "name:port" that port only).
  std::vector<std::string> admin_hosts;
  // The admin API's bearer token; made with a fresh random token when missing.
  std::string admin_token_file;
  // The bans added through the admin API, kept across restarts.
  std::string bans_file;
  // Whether the UDP socket answers status queries; the login test datagrams
  // go out either way.
  bool status_udp{};
  // Status queries answered a second from one address, and from all together.
  int32_t status_queries_per_address{};
  int32_t status_queries_per_second{};
  // Lines and bytes a second that connections may add to the log together.
  int32_t log_lines_per_second{};
  int32_t log_bytes_per_second{};

  // The longest server name and stage the status reply carries.
  static constexpr std::size_t MaxStatusTextBytes = 100;
  // The longest stop_grace_seconds.
  static constexpr int32_t MaxStopGraceSeconds = 3600;
  // Seconds a logged-in connection may send nothing before it is closed; 0 or
  // less: never, the default (TCP keep-alive finds peers that vanished).
  int32_t idle_timeout_seconds{};
  // Leading bits of an IPv6 peer's address that count as one address (1 to 128).
  int32_t ipv6_prefix_length{};
  // Refusals and banishments of one address within autoban_window_seconds that
  // have it refused for autoban_seconds; 0 or less: no autoban.
  int32_t autoban_count{};
  int32_t autoban_window_seconds{};
  int32_t autoban_seconds{};
  // Log files kept in ./log; at start the oldest beyond this many are
  // removed. 0: none is ever removed.
  int32_t log_keep_files{};
  // Threads that share the relay's per-receiver work (staging, ciphering,
  // framing) with the run loop, the loop counted (0 to 64); 0: one per CPU
  // the process may use, at most 8. 1: the loop alone.
  int32_t relay_threads{};
  // Seconds a SIGTERM or SIGINT leaves the connected players before the
  // server stops, refusing new connections meanwhile (0 to 3600); 0: stop at once.
  int32_t stop_grace_seconds{};
};

}  // namespace kavora::base
