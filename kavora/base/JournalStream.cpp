/*
 * Compares an open descriptor's device and inode with a "DEVICE:INODE" text, and turns a finished
 * log line into its journal form; the Logger does the first once, at construction, and the second
 * for each console line if it matched.
 */
#include <kavora/base/JournalStream.h>

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

namespace kavora::base::journal_stream {

namespace {

// The log's "YYYY-MM-DDTHH:MM:SS>  " before the prefix.
constexpr std::size_t TimePartBytes = 22;

}  // namespace

bool Names(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const std::string_view text = journalStream;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  const char* const end = text.data() + text.size();
  const auto first = std::from_chars(text.data(), text.data() + colon, device);
  const auto second = std::from_chars(text.data() + colon + 1, end, inode);
  // from_chars succeeds on leading digits alone, so the end pointers are compared too: "12:34x"
  // parses as 12 and 34 but is refused.
  if (colon == 0 || first.ec != std::errc() || first.ptr != text.data() + colon || colon + 1 == text.size() ||
      second.ec != std::errc() || second.ptr != end) {
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return static_cast<uintmax_t>(status.st_dev) == device && static_cast<uintmax_t>(status.st_ino) == inode;
}

std::string JournalLine(std::string_view line) {
  // The marker must sit at offset 19, right after the time; otherwise nothing is cut, and a line
  // not starting with "ERROR: " gets <6>.
  if (line.size() >= TimePartBytes && line.substr(TimePartBytes - 3, 3) == ">  ") line.remove_prefix(TimePartBytes);
  std::string out = line.starts_with("ERROR: ") ? "<3>" : "<6>";
  out += line;
  return out;
}

}  // namespace kavora::base::journal_stream
