#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kavora::base {

// Bounds the log directory: one file per start, named
// log_YYYY-MM-DDTHH_MM_SS.txt by its local start time. Age is the time a
// file was last written, never its name: local times go back at a time-zone
// change. Only files of exactly that form are ever touched.
namespace log_retention {

// What one pass did.
struct Result {
  std::vector<std::string> removed;  // file names, oldest first
  std::vector<std::string> errors;   // "<path>: <message>" per file or directory that failed
};

// Whether a file name is one the logger writes.
bool IsLogFileName(const std::string& name);

// Keeps the `keep` most recently written log files of `directory`, counting `current` (the
// file being written, never removed) among them; removes the older ones.
// keep <= 0 removes nothing.
Result KeepNewest(const std::filesystem::path& directory, int keep, const std::string& current);

}  // namespace log_retention

}  // namespace kavora::base
