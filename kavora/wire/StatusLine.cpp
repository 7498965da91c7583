#include <kavora/wire/StatusLine.h>

#include <charconv>

namespace kavora::wire {

namespace {

constexpr std::string_view Head = "{\"nam\":\"";
constexpr std::string_view Ver = "\",\"ver\":\"";
constexpr std::string_view Cnt = "\",\"cnt\":";
constexpr std::string_view Cap = ",\"cap\":";
constexpr std::string_view Stg = ",\"stg\":\"";
constexpr std::string_view Tail = "\"}";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool ConsumeLiteral(std::string_view& rest, std::string_view literal) {
  if (!rest.starts_with(literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// A decimal integer, optionally negative (a capacity may be configured below zero).
bool ConsumeInteger(std::string_view& rest, int64_t& out) {
  std::size_t digits = rest.starts_with('-') ? 1 : 0;
  std::size_t start = digits;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == start) return false;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, out);
  if (ec != std::errc() || end != rest.data() + digits) return false;
  rest.remove_prefix(digits);
  return true;
}

// The version is written as three numbers with dots; any short run of such
// characters is taken, so that a later server's version text still reads.
bool ConsumeVersion(std::string_view& rest, std::string& out) {
  std::size_t n = 0;
  while (n < rest.size()) {
    char c = rest[n];
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == '-' || c == '+';
    if (!ok) break;
    ++n;
  }
  if (n == 0) return false;
  out.assign(rest.substr(0, n));
  rest.remove_prefix(n);
  return true;
}

// Everything from the version key to the opening quote of the stage, read
// from the front of `rest`.
bool ConsumeMiddle(std::string_view& rest, ServerStatus& status) {
  return ConsumeLiteral(rest, Ver) && ConsumeVersion(rest, status.version) && ConsumeLiteral(rest, Cnt) &&
         ConsumeInteger(rest, status.connections) && ConsumeLiteral(rest, Cap) &&
         ConsumeInteger(rest, status.capacity) && ConsumeLiteral(rest, Stg);
}

}  // namespace

std::string StatusLine::Format(const ServerStatus& status) {
  std::string line(Head);
  line += status.name;
  line += Ver;
  line += status.version;
  line += Cnt;
  line += std::to_string(status.connections);
  line += Cap;
  line += std::to_string(status.capacity);
  line += Stg;
  line += status.stage;
  line += Tail;
  return line;
}

std::optional<ServerStatus> StatusLine::Parse(std::string_view line) {
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  if (!line.starts_with(Head)) return std::nullopt;
  line.remove_prefix(Head.size());
  if (!line.ends_with(Tail)) return std::nullopt;
  line.remove_suffix(Tail.size());

  // The name ends where the first complete middle part begins. A name that
  // itself holds such a part cannot be told apart from the real one; the
  // first reading is taken.
  for (std::size_t at = line.find(Ver); at != std::string_view::npos; at = line.find(Ver, at + 1)) {
    ServerStatus status;
    std::string_view rest = line.substr(at);
    if (!ConsumeMiddle(rest, status)) continue;
    status.name.assign(line.substr(0, at));
    status.stage.assign(rest);
    return status;
  }
  return std::nullopt;
}

}  // namespace kavora::wire
