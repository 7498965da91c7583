#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavora::base {

// Where a packaged stage keeps its files: the settings in
// /etc/kavora/NAME.json, everything the server writes (log/, the signing key,
// the admin token, the bans) in its state directory /var/lib/kavora/NAME,
// against which relative file settings resolve. The server and kavora-admin
// find a stage by its name alone.
namespace stage_paths {

constexpr const char* ConfigDirectory = "/etc/kavora";
constexpr const char* StateRoot = "/var/lib/kavora";
// A stage's name also names its system user ("kavora-NAME", at most 31
// bytes), so it is short and of letters, digits, '-' and '_', a letter first.
constexpr std::size_t MaxNameBytes = 24;

// Why `name` cannot be a stage's name, or "" when it can.
std::string NameProblem(std::string_view name);

std::string ConfigFile(std::string_view name);
std::string StateDirectory(std::string_view name);

}  // namespace stage_paths

}  // namespace kavora::base
