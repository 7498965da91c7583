// kavora-status: asks Kavora servers for their status over UDP.
#include <kavora/client/StatusQuery.h>
#include <kavora/client/StatusReport.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

using namespace kavora::client;

namespace {

constexpr const char* Usage =
    "usage: kavora-status [--json] [--timeout SECONDS] HOST[:PORT] ...\n"
    "\n"
    "Sends the UDP status query to every server at once and prints what each\n"
    "one reports. The default port is 39390; IPv6 addresses go in brackets.\n"
    "\n"
    "  --json             one JSON object per server and line instead of the table\n"
    "  --timeout SECONDS  wait for each attempt (default 1); servers that have\n"
    "                     not answered are asked once more\n"
    "\n"
    "Exit status: 0 every server answered, 1 some did not, 2 bad arguments.\n";

int BadArguments(const std::string& why) {
  std::cerr << "kavora-status: " << why << "\n" << Usage;
  return 2;
}

// Seconds, with a fraction; between 1 ms and one hour.
bool ParseTimeout(std::string_view text, std::chrono::milliseconds& out) {
  double seconds = 0;
  // from_chars skips no leading spaces and takes no plus sign, and the check on end refuses
  // trailing text, so "1.5" passes while " 1", "+1" and "1s" fail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // The negated form also turns away "nan", which from_chars can parse but which fails both
  // comparisons.
  if (!(seconds >= 0.001 && seconds <= 3600)) return false;
  // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0016 gives 1.6, then 2.1, and
  // is stored as 2.
  out = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::chrono::milliseconds timeout(1000);
  std::vector<kavora::client::StatusTarget> targets;
  bool optionsDone = false;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!optionsDone && arg.starts_with("-")) {
      if (arg == "--") {
        optionsDone = true;
      } else if (arg == "--json") {
        json = true;
      } else if (arg == "-h" || arg == "--help") {
        std::cout << Usage;
        return 0;
      } else if (arg == "--timeout" || arg.starts_with("--timeout=")) {
        std::string_view value;
        if (arg == "--timeout") {
          if (i + 1 >= argc) return BadArguments("--timeout needs a value");
          value = argv[++i];
        } else {
          value = arg.substr(std::string_view("--timeout=").size());
        }
        if (!ParseTimeout(value, timeout)) {
          return BadArguments("bad timeout '" + kavora::client::StatusReport::Visible(value) + "'");
        }
      } else {
        return BadArguments("unknown option '" + kavora::client::StatusReport::Visible(arg) + "'");
      }
      continue;
    }
    auto target = kavora::client::StatusQuery::ParseTarget(arg);
    if (!target) return BadArguments("bad address '" + kavora::client::StatusReport::Visible(arg) + "'");
    targets.push_back(*target);
  }
  if (targets.empty()) return BadArguments("no server given");

  auto results = kavora::client::StatusQuery(timeout, 1).Run(targets);
  if (json) {
    for (const auto& result : results) std::cout << kavora::client::StatusReport::JsonLine(result) << "\n";
  } else {
    std::cout << kavora::client::StatusReport::Table(results);
  }
  std::cout.flush();
  for (const auto& result : results) {
    if (!result.Answered()) return 1;
  }
  return 0;
}
