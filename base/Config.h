#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The server's settings, read from a JSON file. Every key is optional; a
// missing, unreadable or broken file gives every default. Reading never
// reports anything itself; a Report tells the caller what was found.
struct Config {
  // What one reading found, for the log and the --check-config listing.
  struct Report {
    struct Value {
      std::string key;
      std::string text;  // the effective value, as the listing shows it
    };
    bool fileFound = false;
    // Why an existing file gave no settings at all; empty when it was read.
    std::string fileError;
    // Every key in reading order; a key added to the reading appears here too.
    std::vector<Value> values;
    // One line per value that was present but unusable and replaced by its default.
    std::vector<std::string> problems;

    bool AllUsable() const { return fileError.empty() && problems.empty(); }
  };

  // All defaults.
  Config() = default;
  // Reads the file; never fails because of it.
  explicit Config(const std::string& fileName, Report* report = nullptr);
  // Reads the settings from JSON text, as the file constructor does.
  static Config FromText(std::string_view text, Report* report = nullptr);

  uint16_t port = 39390;
  std::string server_name = "KVR Server";
  std::string stage = "stage:Velmora";
  int32_t capacity = 20;
  int32_t receive_limit_1 = 60;
  int32_t receive_limit_2 = 100;
  // Users the store holds at most; a value below 1 keeps the default.
  int32_t max_users = 100000;
  std::vector<std::string> blocking_address_patterns;
  // The local address both sockets bind; "::" takes IPv6 and IPv4 both.
  std::string address = "0.0.0.0";
  // The HTTP port of the metrics page; 0 leaves it off.
  uint16_t metrics_port = 0;
  std::string metrics_address = "127.0.0.1";
  // Seconds a connection has to bind a user; 0 or less: no deadline.
  int32_t login_timeout_seconds = 30;
  // Connections one address may hold at once; 0 or less: no limit.
  int32_t max_connections_per_address = 0;
  // Log files kept in ./log; at start the oldest beyond this many are
  // removed. 0: none is ever removed.
  int32_t log_keep_files = 30;
};
