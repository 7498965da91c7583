#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The server's settings, read once from a JSON file. Every key is optional; a
// missing, unreadable or broken file gives every default, silently.
struct Config {
  // All defaults.
  Config() = default;
  // Reads the file; never fails because of it.
  explicit Config(const std::string& fileName);
  // Reads the settings from JSON text, as the file constructor does.
  static Config FromText(std::string_view text);

  uint16_t port = 39390;
  std::string server_name = "KVR Server";
  std::string stage = "stage:Velmora";
  int32_t capacity = 20;
  int32_t receive_limit_1 = 60;
  int32_t receive_limit_2 = 100;
  // Users the store holds at most; a value below 1 keeps the default.
  int32_t max_users = 100000;
  std::vector<std::string> blocking_address_patterns;
};
