#pragma once

#include <string>
#include <string_view>

namespace kavora::server {

// The admin API's bearer token, kept in a file only the server's user can
// read. A missing file is made with a fresh random token (mode 0600, never
// over an existing file); an existing one gives its first line.
namespace admin_token {

// Hex digits of a made token: 32 random bytes.
constexpr std::size_t MadeTokenChars = 64;
// Longest token taken from a file.
constexpr std::size_t MaxTokenChars = 1024;

// The token; `made` tells whether the file was just created. Throws
// std::runtime_error "<word> <file>: <message>" when the file cannot be read
// or made, or holds no token.
std::string LoadOrCreate(const std::string& file, bool* made = nullptr);

// True when the file's mode lets users other than its owner read or write it.
bool OpenToOthers(const std::string& file);

// Equal texts, compared in a time that depends only on their lengths.
bool SameToken(std::string_view given, std::string_view expected);

}  // namespace admin_token

}  // namespace kavora::server
